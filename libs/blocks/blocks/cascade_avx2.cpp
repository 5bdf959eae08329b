// The cascade kernel for AVX2 processors; built with -mavx2 on x86-64 only.
#include "blocks/blocks/cascade_kernel.h"

namespace kelv::blocks::cascade {

Kernel avx2_kernel() { return kernel_of<4, 4>(); }

}  // namespace kelv::blocks::cascade
