// The annotation run: ObjState.csv in, EgoMap.csv out.
#pragma once

#include <string>

namespace run {

inline constexpr double X_OFFSET = 258109.4239876;  //!< added to every ego posX
inline constexpr double Y_OFFSET = 4149969.964821;  //!< added to every ego posY
inline constexpr int EGO_PLAYER_ID = 1;

struct Options {
  std::string input;    //!< ObjState.csv path
  std::string output;   //!< EgoMap.csv path, or "-" for standard output
  std::string map_dir;  //!< directory holding hd_link.csv
};

//! Annotates every ego row of `options.input` with its road link. Returns 0
//! after a complete run and 1 when the link table yields no links. Reader and
//! writer failures are thrown (io::error::..., std::runtime_error); the output
//! is then left as it was before the run.
int annotate(const Options& options);

}  // namespace run
