// Writing an instant as text with a strftime-style pattern, at the instant's own offset.
#pragma once

#include <string>
#include <string_view>

#include "core/support/result.h"
#include "core/values/timestamp.h"

namespace quorix {

// Formats the local date and time of `time` at its own offset (never converted to another
// offset). Names are English and no locale is consulted. Every other byte of `format` is copied
// unchanged. The specifiers and their exact output, shown for 2024-03-05 13:07:09.026490001 at
// +08:00 (a Tuesday):
//
//   %Y  year, 4 digits                        2024
//   %C  year / 100, 2 digits                  20
//   %y  year % 100, 2 digits                  24
//   %m  month, 2 digits                       03
//   %b  month, abbreviated (also %h)          Mar
//   %B  month, full name                      March
//   %d  day of the month, 2 digits            05
//   %e  day of the month, space-padded to 2   " 5"
//   %a  weekday, abbreviated                  Tue
//   %A  weekday, full name                    Tuesday
//   %w  weekday, Sunday = 0                   2
//   %u  weekday, Monday = 1                   2
//   %j  day of the year, 3 digits             065
//   %H  hour 00..23                           13
//   %k  hour 0..23, space-padded to 2         13
//   %I  hour 01..12                           01
//   %l  hour 1..12, space-padded to 2         " 1"
//   %P  am or pm                              pm
//   %p  AM or PM                              PM
//   %M  minute, 2 digits                      07
//   %S  second, 2 digits (60 in a leap second) 09
//   %f  nanoseconds of the second, 9 digits   026490001
//   %.f  a full stop and the shortest of 3, 6 or 9 digits that is exact; nothing when the
//        nanoseconds are zero                 .026490001
//   %.3f %.6f %.9f  a full stop and 3, 6 or 9 digits, truncated    .026 .026490 .026490001
//   %3f %6f %9f     the same without the full stop                 026 026490 026490001
//   %z  offset as sign, HH, MM, then SS when the offset has seconds   +0800
//   %:z offset as sign, HH:MM, then :SS when the offset has seconds   +08:00
//   %Z  no zone name is known, so the offset as %:z                   +08:00
//   %s  Unix seconds of the instant (a leap second counts as second 59 of its minute)
//                                             1709615229
//   %F  %Y-%m-%d       2024-03-05
//   %T  %H:%M:%S       13:07:09
//   %D  %m/%d/%y       03/05/24
//   %x  %m/%d/%y       03/05/24
//   %R  %H:%M          13:07
//   %X  %H:%M:%S       13:07:09
//   %r  %I:%M:%S %p    01:07:09 PM
//   %c  %a %b %e %H:%M:%S %Y                  Tue Mar  5 13:07:09 2024
//   %t  a tab; %n  a newline; %%  a '%'
//
// Any other specifier, or a '%' with nothing valid after it ("%Q", "%", "%.2f", "%:"), fails
// with Error::Message "bad or unsupported format string" and no text.
Result<std::string> FormatTime(const Timestamp& time, std::string_view format);

}  // namespace quorix
