#include "core/candles/ipc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <arrow/result.h>

namespace quorix {
namespace {

// A descriptor that is closed on every way out, until Arrow takes it over.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  void release() noexcept { fd_ = -1; }

 private:
  int fd_;
};

Error SystemError(int error_number) {
  return Error::Message(std::generic_category().message(error_number));
}

}  // namespace

// The IPC reader reads the footer and then one batch body at a time, so nothing is reserved for
// the whole file, and a huge file that is not an IPC file fails on its footer instead of being
// read in full.
//
// The file is opened here rather than through arrow::io, whose messages name the path: the caller
// decides what to say about the file. O_NONBLOCK keeps the open of a FIFO from waiting for a
// writer; it changes nothing for a regular file, the only kind read. Not a memory map: a file
// that another process truncates while it is mapped kills this process with SIGBUS on the next
// read of a lost page, where a read(2) only comes back short.
Result<std::shared_ptr<arrow::io::ReadableFile>> OpenRegularFile(
    const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return SystemError(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return SystemError(errno);
  // A device or a FIFO could block or never end; a directory has nothing to read.
  if (!S_ISREG(info.st_mode)) return Error::Message("not a regular file");
  // Arrow owns the descriptor only once it has opened it; if it refuses, it is still ours.
  arrow::Result<std::shared_ptr<arrow::io::ReadableFile>> opened =
      arrow::io::ReadableFile::Open(file.get());
  if (!opened.ok()) return Error::Message(opened.status().message());
  file.release();
  return std::move(opened).MoveValueUnsafe();
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> OpenIpcFile(
    const std::filesystem::path& path) {
  QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::io::ReadableFile> file, OpenRegularFile(path));
  return OpenIpcReader(std::move(file), {});
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> OpenIpcReader(
    std::shared_ptr<arrow::io::ReadableFile> file, std::vector<int> included_fields) {
  arrow::ipc::IpcReadOptions options = arrow::ipc::IpcReadOptions::Defaults();
  options.use_threads = false;
  options.included_fields = std::move(included_fields);
  return FromArrow(arrow::ipc::RecordBatchFileReader::Open(std::move(file), options));
}

}  // namespace quorix
