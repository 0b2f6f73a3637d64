/*
 * Turns one result of service::ListDevices into an aligned text table or into JSON Lines. Both
 * entry points first check `listed` and, when it is false, report on standard error before
 * anything goes to `out`. The table is collected in full before it is printed, because the column
 * widths depend on all its rows. The exit code is settled last, so output that could not be
 * written is reported even after a good listing.
 */
#include "cli/list_command.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/render/json_events.h"
#include "service/device_listing.h"

namespace brindle::cli {

namespace {

// One table line as ready text: the fields from node to output are padded columns, name ends the
// line unpadded, and advice is printed below the table.
struct Row {
  std::string node;
  std::string ids;
  std::string access;
  std::string serial;
  std::string port;
  std::string interface;
  std::string output;
  std::string name;
  std::vector<std::string> advice;  // for a Brindle device: lines that say what to fix
};

// Keeps an empty cell visible, so that the columns after it are not read one place too far left.
std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

}  // namespace

int RunList(std::FILE* out, const std::string& quirks_parameter) {
  const service::DeviceListing listing = service::ListDevices(quirks_parameter);
  if (!listing.listed) {
    std::fprintf(stderr, "brindleiap-cli: cannot list %s\n", kSystemListName);
    return kExitDeviceNotFound;
  }
  // An empty listing is a pass, unlike one that could not be made.
  if (listing.interfaces.empty()) {
    std::fputs(kNoInterfacesText, out);
    return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
  }

  std::vector<Row> rows;
  for (const auto& listed : listing.interfaces) {
    Row row{.node = listed.node,
            .ids = listed.vid_pid_opened.value_or("????:????"),
            .access = listed.access,
            .serial = OrDash(listed.serial),
            .port = OrDash(listed.port),
            .interface = listed.interface_number ? std::to_string(*listed.interface_number) : "-",
            .output = listed.output_text,
            .name = listed.name,
            .advice = {}};
    // The table gives open advice for Brindle devices only, while the JSON form gives it for any
    // interface that has some. The interrupt-out warning below depends on no such test.
    if (listed.brindle && !listed.open_advice.empty()) {
      row.advice.push_back(listed.node + ": " + listed.open_advice);
    }
    if (!listed.interrupt_out_warning.empty()) row.advice.push_back(listed.interrupt_out_warning);
    rows.push_back(std::move(row));
  }

  const Row header{.node = "NODE",
                   .ids = "VID:PID",
                   .access = "ACCESS",
                   .serial = "SERIAL",
                   .port = "PORT",
                   .interface = "IF",
                   .output = "OUTPUT",
                   .name = "NAME",
                   .advice = {}};
  std::size_t widths[7] = {};
  // The order here must match the printed order, for header and rows alike. The pointers lead into
  // the row passed in, so they are valid only as long as that row. The name is left out because
  // nothing follows it that needs aligning.
  const auto columns = [](const Row& row) {
    return std::array<const std::string*, 7>{&row.node, &row.ids,       &row.access, &row.serial,
                                             &row.port, &row.interface, &row.output};
  };
  // Widths start at the headings and only grow: NODE needs 4, a row with /dev/hidraw12 raises that
  // to 13, and two spaces follow the padded cell.
  for (std::size_t i = 0; i < 7; ++i) widths[i] = columns(header)[i]->size();
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 7; ++i) widths[i] = std::max(widths[i], columns(row)[i]->size());
  }
  const auto print = [&](const Row& row) {
    for (std::size_t i = 0; i < 7; ++i) {
      std::fprintf(out, "%-*s  ", static_cast<int>(widths[i]), columns(row)[i]->c_str());
    }
    std::fprintf(out, "%s\n", row.name.c_str());
  };
  print(header);
  for (const auto& row : rows) print(row);
  for (const auto& row : rows) {
    for (const auto& advice : row.advice) {
      std::fprintf(out, "%s\n", advice.c_str());
    }
  }
  return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
}

using Json = nlohmann::ordered_json;

int RunListJson(std::FILE* out, const std::string& quirks_parameter) {
  const service::DeviceListing listing = service::ListDevices(quirks_parameter);
  if (!listing.listed) {
    std::fprintf(stderr, "brindleiap-cli: cannot list %s\n", kSystemListName);
    return kExitDeviceNotFound;
  }
  JsonLines lines(out);
  for (const auto& listed : listing.interfaces) {
    // ordered_json keeps the keys in the order written here. Absent IDs or interface numbers
    // become null, while an empty serial or port stays an empty string, not the table's dash.
    Json event = {
        {"event", "device"},
        {"device", listed.node},
        {"vid_pid", listed.vid_pid ? Json(*listed.vid_pid) : Json(nullptr)},
        {"serial", listed.serial},
        {"port", listed.port},
        {"interface", listed.interface_number ? Json(*listed.interface_number) : Json(nullptr)},
        {"syspath", listed.syspath},
        {"name", listed.name},
        {"output", listed.output_name},
        {"access", listed.access}};
    // The key is left out, not set to an empty string, when there is no advice.
    if (!listed.open_advice.empty()) event["advice"] = listed.open_advice;
    lines.Write(event);
  }
  return lines.ok() ? kExitPass : kExitOutputFailed;
}

}  // namespace brindle::cli
