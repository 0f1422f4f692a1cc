// Annotates a tiny run against the map beside this file with run::annotate and
// checks the EgoMap.csv it writes; prints "ok" and returns 0 when it is as
// expected. The run's positions are in the map frame (offsets 0):
//
//   y=100  8 ==========       frame 2 at (5, 102): link 8
//          (nothing)          frame 3 at (5, 50): the link placeholder
//   y=0    7 ==========       frame 1 at (5, 5.5): link 7
//          x=0      x=10      (playerId 2 at (5, 102) is not the ego: no line)
#include <egomap/run.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const char* const OBJSTATE =
    "simTime,simFrame,playerId,posX,posY,posZ,posH,speed\n"
    "0.050,1,1,5.0,5.5,0.0,0.0,1.0\n"
    "0.050,1,2,5.0,102.0,0.0,0.0,1.0\n"
    "0.100,2,1,5.0,102.0,0.0,0.1,1.0\n"
    "0.150,3,1,5.0,50.0,0.0,0.2,1.0\n";

const char* const EXPECTED =
    "simTime,simFrame,playerId,posX,posY,posH,road_link_id,road_fc,road_type,road_speed_max,"
    "road_speed_min\n"
    "0.050000,1,1,5.000000,5.500000,0.000000,7,3,1,50,0\n"
    "0.100000,2,1,5.000000,102.000000,0.100000,8,2,2,80,30\n"
    "0.150000,3,1,5.000000,50.000000,0.200000,40000,40001,40002,180,0\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: egomap_run_consumer MAP_DIR WORK_DIR\n";
    return 2;
  }
  const std::string work = argv[2];
  std::ofstream(work + "/ObjState.csv", std::ios::binary) << OBJSTATE;

  run::Options options;
  options.read.input = work + "/ObjState.csv";
  options.output = work + "/EgoMap.csv";
  options.map_dir = argv[1];
  options.read.x_offset = 0.0;
  options.read.y_offset = 0.0;
  try {
    if (run::annotate(options) != 0) {
      std::cerr << "egomap_run_consumer: the run did not complete\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "egomap_run_consumer: " << e.what() << '\n';
    return 1;
  }

  std::ostringstream written;
  written << std::ifstream(options.output, std::ios::binary).rdbuf();
  if (written.str() != EXPECTED) {
    std::cerr << "egomap_run_consumer: EgoMap.csv differs:\n" << written.str();
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}
