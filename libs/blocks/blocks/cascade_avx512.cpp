// The cascade kernel for AVX-512 processors; built with -mavx512f on x86-64 only.
#include "blocks/blocks/cascade_kernel.h"

namespace kelv::blocks::cascade {

Kernel avx512_kernel() { return kernel_of<8, 4>(); }

}  // namespace kelv::blocks::cascade
