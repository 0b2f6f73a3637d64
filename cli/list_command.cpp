#include "cli/list_command.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "device/device_finder.h"
#include "device/hidraw_access.h"
#include "device/hidraw_enumeration.h"

namespace brindle::cli {

namespace {

struct Row {
  std::string node;
  std::string ids;
  std::string access;
  std::string name;
  std::string advice;  // for a Brindle device this user cannot open
};

std::string IdsOrUnknown(const std::optional<HidIds>& ids) {
  return ids ? IdsText(*ids) : "????:????";
}

}  // namespace

int RunList(std::FILE* out) {
  EnumerationError error;
  const auto interfaces = ListHidrawInterfaces(&error);
  if (error != EnumerationError::None) {
    std::fprintf(stderr, "brindleiap-cli: cannot list the hidraw interfaces through libudev\n");
    return kExitDeviceNotFound;
  }
  if (interfaces.empty()) {
    std::fprintf(out, "No hidraw interfaces.\n");
    return kExitPass;
  }

  std::vector<Row> rows;
  for (const auto& interface : interfaces) {
    Row row{.node = interface.devnode,
            .ids = {},
            .access = "read/write",
            .name = interface.name,
            .advice = {}};
    auto ids = interface.ids;
    // A trial open is the only sure answer: permissions, ACLs and exclusive holders all count.
    const OpenedNode opened = OpenHidraw(interface.devnode);
    if (opened.fd >= 0) {
      if (!ids) ids = ReadHidrawIds(opened.fd);
      close(opened.fd);
    } else {
      row.access = "no: " + ErrorText(opened.error);
      if (ids && ids->vendor == kDefaultVendorId && ids->product == kDefaultProductId) {
        row.advice = OpenFailureAdvice(interface.devnode, opened.error);
      }
    }
    row.ids = IdsOrUnknown(ids);
    rows.push_back(std::move(row));
  }

  std::size_t node_width = 4;
  std::size_t access_width = 6;
  for (const auto& row : rows) {
    node_width = std::max(node_width, row.node.size());
    access_width = std::max(access_width, row.access.size());
  }
  const int node_column = static_cast<int>(node_width);
  const int access_column = static_cast<int>(access_width);
  std::fprintf(out, "%-*s  %-9s  %-*s  %s\n", node_column, "NODE", "VID:PID", access_column,
               "ACCESS", "NAME");
  for (const auto& row : rows) {
    std::fprintf(out, "%-*s  %-9s  %-*s  %s\n", node_column, row.node.c_str(), row.ids.c_str(),
                 access_column, row.access.c_str(), row.name.c_str());
  }
  for (const auto& row : rows) {
    if (!row.advice.empty()) std::fprintf(out, "%s: %s\n", row.node.c_str(), row.advice.c_str());
  }
  return kExitPass;
}

}  // namespace brindle::cli
