// Each map query, indexed (HdMap) against the linear scan of the free
// functions on the same records, on a city-sized synthetic map. Time per
// iteration is the time per query.
#include <benchmark/benchmark.h>
#include <egomap/engine.h>
#include <egomap/hd_map.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "radius_query.h"
#include "synthetic_map.h"

namespace {

constexpr int LINKS = 50000;
constexpr std::size_t POINTS = 1 << 14;
constexpr std::size_t ROUTE = 200000;
constexpr double RADIUS = 50.0;

struct Fixture {
  HdMap map;
  std::vector<Point> points;  //!< random road positions anywhere on the map
  std::vector<Point> route;   //!< consecutive positions of a drive
};

const Fixture& fixture() {
  static const Fixture f = [] {
    MapLayers layers = bench::syntheticMap(LINKS, 7);
    std::vector<Point> points = bench::roadPoints(layers, POINTS, 11);
    std::vector<Point> route = bench::routePoints(layers, ROUTE);
    return Fixture{HdMap(std::move(layers)), std::move(points), std::move(route)};
  }();
  return f;
}

const Point& nextPoint(std::size_t& i) { return fixture().points[i++ & (POINTS - 1)]; }

void bmLinkIndexed(benchmark::State& state) {
  const HdMap& map = fixture().map;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(&map.matchLink(nextPoint(i)));
}
BENCHMARK(bmLinkIndexed);

void bmLinkLinear(benchmark::State& state) {
  const auto& links = fixture().map.layers().links;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(&matchLink(links, nextPoint(i)));
}
BENCHMARK(bmLinkLinear);

// The link lookup as the run makes it: consecutive positions of a drive.
void bmLinkIndexedAlongRoute(benchmark::State& state) {
  const HdMap& map = fixture().map;
  const std::vector<Point>& route = fixture().route;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&map.matchLink(route[i]));
    if (++i == route.size()) i = 0;
  }
}
BENCHMARK(bmLinkIndexedAlongRoute);

// The same positions through a cursor, as the annotation run asks them.
void bmLinkCursorAlongRoute(benchmark::State& state) {
  const HdMap& map = fixture().map;
  const std::vector<Point>& route = fixture().route;
  HdMap::LinkCursor cursor(map);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&cursor.matchLink(route[i]));
    if (++i == route.size()) i = 0;
  }
}
BENCHMARK(bmLinkCursorAlongRoute);

// Per-query latency of the indexed link lookup: the median and the 99th
// percentile of individually timed queries (clock overhead included).
void linkLatency(benchmark::State& state, const std::vector<Point>& points) {
  const HdMap& map = fixture().map;
  std::vector<double> ns(points.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(&map.matchLink(points[i]));
      const auto t1 = std::chrono::steady_clock::now();
      ns[i] = std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
  }
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}
void bmLinkIndexedLatencyRandom(benchmark::State& state) { linkLatency(state, fixture().points); }
BENCHMARK(bmLinkIndexedLatencyRandom)->Iterations(5)->Unit(benchmark::kMillisecond);
void bmLinkIndexedLatencyRoute(benchmark::State& state) { linkLatency(state, fixture().route); }
BENCHMARK(bmLinkIndexedLatencyRoute)->Iterations(3)->Unit(benchmark::kMillisecond);

void bmLaneIndexed(benchmark::State& state) {
  const HdMap& map = fixture().map;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(&map.matchLane(nextPoint(i)));
}
BENCHMARK(bmLaneIndexed);

void bmLaneLinear(benchmark::State& state) {
  const auto& lanes = fixture().map.layers().lanes;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(&matchLane(lanes, nextPoint(i)));
}
BENCHMARK(bmLaneLinear);

// The radius layers: the member query against the free function's steps
// (qualifyingByDistance + collect) on the same records.
template <class Record>
using RadiusQuery = std::vector<Record> (HdMap::*)(const Point&, double) const;

template <class Record>
void registerRadius(const std::string& name, RadiusQuery<Record> query,
                    std::vector<Record> MapLayers::*field, engine::Filter filter,
                    Record (*placeholder)()) {
  benchmark::RegisterBenchmark((name + "Indexed").c_str(), [query](benchmark::State& state) {
    const HdMap& map = fixture().map;
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize((map.*query)(nextPoint(i), RADIUS));
  });
  benchmark::RegisterBenchmark((name + "Linear").c_str(), [=](benchmark::State& state) {
    const std::vector<Record>& records = fixture().map.layers().*field;
    const Record none = placeholder();
    std::size_t i = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(engine::collect(
          records, engine::qualifyingByDistance(records, nextPoint(i), RADIUS, filter), none));
    }
  });
}

const bool RADIUS_BENCHMARKS = [] {
  using engine::Filter;
  registerRadius("bmInters", &HdMap::inters, &MapLayers::inters, Filter::WITHIN, interPlaceholder);
  registerRadius("bmCrosswalks", &HdMap::crosswalks, &MapLayers::crosswalks, Filter::WITHIN,
                 crosswalkPlaceholder);
  registerRadius("bmSignals", &HdMap::signals, &MapLayers::signals, Filter::WITHIN,
                 signalPlaceholder);
  registerRadius("bmTrafficlights", &HdMap::forwardTrafficlights, &MapLayers::trafficlights,
                 Filter::WITHIN_AND_AHEAD, trafficlightPlaceholder);
  registerRadius("bmStoplines", &HdMap::stoplines, &MapLayers::stoplines, Filter::WITHIN_AND_AHEAD,
                 stoplinePlaceholder);
  registerRadius("bmArrows", &HdMap::arrows, &MapLayers::arrows, Filter::WITHIN_AND_AHEAD,
                 arrowPlaceholder);
  return true;
}();

// Building the indexes of all eight layers (the records' copy is not timed).
void bmBuildIndex(benchmark::State& state) {
  const MapLayers& layers = fixture().map.layers();
  for (auto _ : state) {
    state.PauseTiming();
    MapLayers copy = layers;
    state.ResumeTiming();
    HdMap map(std::move(copy));
    benchmark::DoNotOptimize(&map);
    state.PauseTiming();
    { HdMap gone(std::move(map)); }
    state.ResumeTiming();
  }
}
BENCHMARK(bmBuildIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

// Building the link index alone, as the annotation run does.
void bmBuildLinkIndex(benchmark::State& state) {
  const MapLayers& layers = fixture().map.layers();
  for (auto _ : state) {
    state.PauseTiming();
    MapLayers copy;
    copy.links = layers.links;
    state.ResumeTiming();
    HdMap map(std::move(copy));
    benchmark::DoNotOptimize(&map);
    state.PauseTiming();
    { HdMap gone(std::move(map)); }
    state.ResumeTiming();
  }
}
BENCHMARK(bmBuildLinkIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
