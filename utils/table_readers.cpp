// The eight map table readers: each reads the columns its layer lists in the
// layer registry (egomap/layers.h), in the order in which they are checked and
// converted, and names its layer by the registry's noun (and its English title).
#include <egomap/layers.h>
#include <egomap/utils.h>

#include <array>
#include <cstddef>
#include <utility>

#include "table_reader.h"

namespace {

// Fills the member of column I from its field. Member and conversion are
// constants here, so each column compiles to one direct call of its conversion.
template <class Record, std::size_t I>
void convertColumn(Record& record, std::string_view field) {
  record.*(layers::COLUMN<Record, I>.member) = layers::COLUMN<Record, I>.convert(field);
}

template <class Record, std::size_t... I>
constexpr std::array<table::Column<Record>, sizeof...(I)> readerColumns(
    std::index_sequence<I...> /*columns*/) {
  return {{{layers::COLUMN<Record, I>.name, &convertColumn<Record, I>,
            layers::COLUMN<Record, I>.required}...}};
}

//! The reader's columns of the table of `Record`, in table order.
template <class Record>
constexpr std::array<table::Column<Record>, layers::COLUMN_COUNT<Record>> COLUMNS =
    readerColumns<Record>(std::make_index_sequence<layers::COLUMN_COUNT<Record>>{});

}  // namespace

template <class Record>
std::vector<Record> readMapTable(const std::string& path, const TableReadOptions& options) {
  return table::readTable(path, layers::Layer<Record>::NOUN, layers::Layer<Record>::TITLE,
                          COLUMNS<Record>, options);
}

template std::vector<RoadInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<LaneInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<InterInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<CrosswalkInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<SignalInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<TrafficlightInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<StoplineInfo> readMapTable(const std::string&, const TableReadOptions&);
template std::vector<ArrowInfo> readMapTable(const std::string&, const TableReadOptions&);

std::vector<RoadInfo> readRoadsFromCSV(const std::string& path) {
  return readMapTable<RoadInfo>(path);
}
std::vector<LaneInfo> readLanesFromCSV(const std::string& path) {
  return readMapTable<LaneInfo>(path);
}
std::vector<InterInfo> readIntersectionsFromCSV(const std::string& path) {
  return readMapTable<InterInfo>(path);
}
std::vector<CrosswalkInfo> readCrosswalksFromCSV(const std::string& path) {
  return readMapTable<CrosswalkInfo>(path);
}
std::vector<SignalInfo> readSignalsFromCSV(const std::string& path) {
  return readMapTable<SignalInfo>(path);
}
std::vector<TrafficlightInfo> readTrafficlightsFromCSV(const std::string& path) {
  return readMapTable<TrafficlightInfo>(path);
}
std::vector<StoplineInfo> readStopLinesFromCSV(const std::string& path) {
  return readMapTable<StoplineInfo>(path);
}
std::vector<ArrowInfo> readArrowsFromCSV(const std::string& path) {
  return readMapTable<ArrowInfo>(path);
}
