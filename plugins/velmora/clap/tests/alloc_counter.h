#pragma once
// Counts calls of the global operator new while armed. The replacement lives
// in this test program; a dynamically loaded plug-in uses it as well.

namespace alloc_counter {

void arm();
void disarm();
long count();
void clear();

}  // namespace alloc_counter
