// Costs of the per-message protocol work on the relay's hot path.
#include "server/protocol.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// What the page sends while both sticks move: about 100 bytes.
const std::string kTypical =
    R"({"type":"state","axes":[0.1234,-0.5678,0.9012,-0.3456,0.0000,1.0000,0.0000,0.0000],"buttons":1056})";

void BM_ParseTypical(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = rc::server::parseControllerMessage(kTypical);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTypical.size()));
}
BENCHMARK(BM_ParseTypical);

void BM_ParseInvalid(benchmark::State& state) {
    const std::string inputs[] = {
        R"({"type":"state","axes":[0,0,0,0,0,0,0],"buttons":0})",    // seven axes
        R"({"type":"state","axes":[0,0,0,0,0,0,0,0],"buttons":-1})",  // negative mask
        R"({"type":"State","axes":[0,0,0,0,0,0,0,0],"buttons":0})",   // wrong type
        R"({"type":"state","axes":[0,0,0,0,0,0,0,0],"buttons":0}x)",  // trailing content
        "not json at all",
    };
    std::size_t i = 0;
    for (auto _ : state) {
        auto parsed = rc::server::parseControllerMessage(inputs[i++ % std::size(inputs)]);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseInvalid);

void BM_EncodeState(benchmark::State& state) {
    auto parsed = rc::server::parseControllerMessage(kTypical);
    rc::server::ControlState s = *parsed;
    for (auto _ : state) {
        std::string text = rc::server::encodeState(s);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EncodeState);

}  // namespace
