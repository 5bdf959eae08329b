#include "velmora/dsp.h"

#include <array>
#include <stdexcept>
#include <string>

#include "velmora/velmora.h"

namespace velmora::dsp {
namespace {

kelv::blocks::Graph compile() {
    std::array<std::string_view, 11> ids{};
    for (std::size_t i = 0; i < Velmora::PARAMS.size() && i < ids.size(); ++i) ids[i] = Velmora::PARAMS[i].id;
    auto graph = kelv::blocks::Graph::from_str(
        Velmora::GRAPH, std::span<const std::string_view>(ids.data(), Velmora::PARAMS.size()));
    if (!graph) {
        throw std::runtime_error("the graph was checked against the parameters when it was set: " + graph.error());
    }
    return std::move(*graph);
}

}  // namespace

State::State() : graph(compile()) {}

}  // namespace velmora::dsp
