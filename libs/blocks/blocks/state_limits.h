#pragma once
// Bounds on the memory of a recursive filter. Plain constants only: the
// kernels built for wider instruction sets include this too.

namespace kelv::blocks {

// A state no sane signal reaches: a section beyond it (or not finite) was
// fed garbage and starts again from rest.
inline constexpr double STATE_LIMIT = 1e12;
// States smaller than this are set to 0, so that decays end.
inline constexpr double STATE_FLOOR = 1e-30;

}  // namespace kelv::blocks
