#include "core/engine/sizing.h"

#include "core/catalogue/steps.h"

namespace quorix {
namespace {

// The size the request asks for, exact as far as the division goes, before the cut to the step.
Result<Decimal> SizeBeforeStep(const SizingRequest& request, const Decimal& price,
                               const Decimal& equity) {
  switch (request.basis) {
    case SizingBasis::kNotional:
      return request.amount.Div(price);
    case SizingBasis::kEquityFraction: {
      if (equity <= Decimal()) return Decimal();
      QUORIX_ASSIGN_OR_RETURN(const Decimal notional, equity.Mul(request.amount));
      return notional.Div(price);
    }
    case SizingBasis::kRisk: {
      // A long's stop lies below the price and a short's above: the distance serves both.
      QUORIX_ASSIGN_OR_RETURN(const Decimal distance, price.Sub(request.stop));
      return request.amount.Div(distance.IsNegative() ? distance.Negated() : distance);
    }
  }
  return Error::Fatal("an unknown sizing basis");
}

}  // namespace

Result<Decimal> SizeFor(Codes code, const SizingRequest& request, const Decimal& price,
                        const Decimal& equity) {
  QUORIX_ASSIGN_OR_RETURN(const Decimal size, SizeBeforeStep(request, price, equity));
  return RoundSize(code, size);
}

}  // namespace quorix
