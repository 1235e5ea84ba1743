#include "operands.h"

#include "../capi/call.h"
#include "../capi/constants.h"
#include "numpy_own.h"

namespace corvanta::metrics {
namespace {

const Name n_astype{"astype"};
const Text t_float64{"float64"};

// Integer vectors are measured in float64: in their own dtype the squares and
// differences would wrap around.
bool as_floats(Ref& v) {
    if (!integer_array(v.get())) return true;
    v = call_method(v.get(), n_astype, {t_float64});
    return bool(v);
}

}  // namespace

int Operands::convert(bool defer) {
    // With defer set, a non-negative type number postpones the copy; an integer subclass gets -1
    // and is still converted here.
    real_deferred_ = defer && fused_integer_type(real_.get()) >= 0;
    if (!real_deferred_ && !as_floats(real_)) return 350;
    fore_deferred_ = defer && fused_integer_type(fore_.get()) >= 0;
    if (!fore_deferred_ && !as_floats(fore_)) return 351;
    return 0;
}

int Operands::convert_deferred(bool& changed) {
    changed = real_deferred_ || fore_deferred_;
    if (real_deferred_) {
        real_deferred_ = false;
        if (!as_floats(real_)) return 350;
    }
    if (fore_deferred_) {
        fore_deferred_ = false;
        if (!as_floats(fore_)) return 351;
    }
    return 0;
}

}  // namespace corvanta::metrics
