#include <cstdio>

#include "records/history_query.h"

namespace brindle::records {

WhereClause BuildWhere(const HistoryFilter& filter,
                       const std::function<std::string(int)>& placeholder,
                       const std::string& time_cast) {
  WhereClause where;
  const auto add = [&](const std::string& condition_left, const std::string& value,
                       const std::string& cast) {
    where.sql += where.values.empty() ? " WHERE " : " AND ";
    where.values.push_back(value);
    where.sql += condition_left;
    where.sql += placeholder(static_cast<int>(where.values.size()));
    where.sql += cast;
  };
  if (!filter.serial.empty()) add("serial = ", Utf8Escaped(filter.serial), "");
  if (!filter.sha256_prefix.empty()) {
    // A range, so that the index answers it: every lower-case hex text that starts with the
    // prefix sorts from the prefix itself to before the prefix followed by 'g'.
    add("image_sha256 >= ", filter.sha256_prefix, "");
    add("image_sha256 < ", filter.sha256_prefix + "g", "");
  }
  if (!filter.since.empty()) add("started_at >= ", filter.since, time_cast);
  if (!filter.until.empty()) add("started_at < ", filter.until, time_cast);
  if (!filter.result.empty()) add("result = ", Utf8Escaped(filter.result), "");
  if (!filter.station.empty()) add("station = ", Utf8Escaped(filter.station), "");
  return where;
}

std::string Utf8Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = byte(i + k);
      valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    }
    if (valid) {
      out.append(text, i, length);
      i += length;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", lead);
      out += escaped;
      ++i;
    }
  }
  return out;
}

}  // namespace brindle::records
