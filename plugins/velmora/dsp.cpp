/*
 * Builds the processing state by compiling the graph text against the parameter ids, listed in
 * parameter order.
 */
#include "velmora/dsp.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/velmora.h"

namespace velmora::dsp {
namespace {

kelv::blocks::Graph compile() {
    std::vector<std::string_view> ids;
    for (const auto& info : Velmora::PARAMS) ids.push_back(info.id);
    auto graph = kelv::blocks::Graph::from_str(Velmora::GRAPH, ids);
    // A compile error becomes an exception that carries the graph's own error text.
    if (!graph) {
        throw std::runtime_error("the graph was checked against the parameters when it was set: " + graph.error());
    }
    return std::move(*graph);
}

}  // namespace

State::State() : graph(compile()) {}

}  // namespace velmora::dsp
