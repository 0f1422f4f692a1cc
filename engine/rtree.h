// The Boost.Geometry R-tree as the indexed map and the link graph use it:
// planar points and boxes, each entry carrying a 32-bit feature index.
#pragma once

#include <cstdint>
#include <utility>

// Boost.Geometry 1.74 includes one of its own deprecated headers.
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/geometry/strategies/strategies.hpp>
#include <boost/iterator/function_output_iterator.hpp>

namespace rtree {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using TreePoint = bg::model::point<double, 2, bg::cs::cartesian>;
using TreeBox = bg::model::box<TreePoint>;
using PointEntry = std::pair<TreePoint, std::uint32_t>;  //!< a point, its feature's index
using BoxEntry = std::pair<TreeBox, std::uint32_t>;      //!< a box, its feature's index
using TreeParams = bgi::quadratic<16>;

}  // namespace rtree
