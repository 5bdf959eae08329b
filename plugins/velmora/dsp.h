#pragma once
// The plug-in's processing state: the built-in graph, compiled once.

#include "blocks/graph.h"

namespace velmora::dsp {

struct State {
    // Compiles the graph text against the parameter ids; throws
    // std::runtime_error if they disagree.
    State();

    kelv::blocks::Graph graph;
};

}  // namespace velmora::dsp
