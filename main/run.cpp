#include "run.h"

#include <egomap/csv_writer.h>
#include <egomap/engine.h>
#include <egomap/hd_map.h>
#include <egomap/utils.h>

#include <iostream>
#include <memory>

#include "diagnostics.h"
#include "objstate_input.h"
#include "output_file.h"

namespace run {

namespace {

using ObjStateReader = io::CSVReader<6, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>,
                                     io::throw_on_overflow, io::no_comment>;
using EgoMapWriter = io::CSVWriter<11, std::string, std::string, std::runtime_error>;

const std::initializer_list<std::string> OUTPUT_COLUMNS = {
    "simTime",      "simFrame", "playerId",  "posX",           "posY",          "posH",
    "road_link_id", "road_fc",  "road_type", "road_speed_max", "road_speed_min"};

}  // namespace

int annotate(const Options& options) {
  ObjStateReader reader(options.input, std::make_unique<CheckedFileSource>(options.input));
  reader.read_header(io::ignore_extra_column, "simTime", "simFrame", "playerId", "posX", "posY",
                     "posH");

  // The link table is read and indexed once, after the input's header proved
  // readable and before the output is touched.
  std::vector<RoadInfo> links = readRoadsFromCSV(options.map_dir + "/hd_link.csv");
  if (links.empty()) {
    diag::emit(diag::NO_LINKS);
    return 1;
  }
  const HdMap map(MapLayers{.links = std::move(links)});

  OutputFile output(options.output);
  std::unique_ptr<EgoMapWriter> writer =
      output.toStdout()
          ? std::make_unique<EgoMapWriter>(std::cout, "standard output", OUTPUT_COLUMNS)
          : std::make_unique<EgoMapWriter>(output.writePath(), options.output, OUTPUT_COLUMNS);

  double sim_time = 0.0;
  int sim_frame = 0;
  int player_id = 0;
  double pos_x = 0.0;
  double pos_y = 0.0;
  double pos_h = 0.0;
  char* f[6] = {};
  while (reader.read_row(f[0], f[1], f[2], f[3], f[4], f[5])) {
    readNumber(reader, f[0], "simTime", sim_time);
    readNumber(reader, f[1], "simFrame", sim_frame);
    readNumber(reader, f[2], "playerId", player_id);
    readNumber(reader, f[3], "posX", pos_x);
    readNumber(reader, f[4], "posY", pos_y);
    readNumber(reader, f[5], "posH", pos_h);
    if (player_id != EGO_PLAYER_ID) continue;
    pos_x = X_OFFSET + pos_x;
    pos_y = Y_OFFSET + pos_y;
    const RoadInfo& link = map.matchLink(Point(pos_x, pos_y, pos_h));
    writer->write_row(sim_time, sim_frame, EGO_PLAYER_ID, pos_x, pos_y, pos_h, link.id, link.fc,
                      link.type, link.speed_max, link.speed_min);
  }
  writer->close();
  output.commit();
  return 0;
}

}  // namespace run
