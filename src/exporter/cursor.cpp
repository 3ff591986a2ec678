#include "exporter/cursor.h"

namespace exporter {

// Placeholder until the cursor store lands.
void Cursor::writeJSON(base::json::Writer& out) const { out.null(); }
base::json::Slot Cursor::jsonSlot() {
  return base::json::Slot::object([](std::string_view) { return std::nullopt; });
}
Cursor NewCursor(std::string_view, std::string_view, std::int64_t fromMS) { return Cursor{.FromMS = fromMS}; }
base::Result<Cursor> LoadCursor(const std::string&, std::string_view, std::string_view, std::int64_t) {
  return base::fail("cursor store not built yet");
}
base::Status SaveCursor(const std::string&, const Cursor&) {
  return base::fail("cursor store not built yet");
}

}  // namespace exporter
