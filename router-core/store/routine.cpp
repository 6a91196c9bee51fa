/*
 * Converts schedules and routines to and from JSON through the generic record reader and writer,
 * which take keys, order and defaults from the Schema specialisations in routine.hpp; a failed
 * read comes back as an error in the Result.
 */
#include "store/routine.hpp"

namespace plexa::store {

namespace rec = base::record;

std::string Schedule::serialize() const { return rec::to_text(*this); }
base::Result<Schedule> Schedule::from_json(std::string_view text) { return rec::from_text<Schedule>(text); }
base::Result<Schedule> Schedule::from_value(const nlohmann::json& value) { return rec::from_value<Schedule>(value); }

std::string Routine::serialize() const { return rec::to_text(*this); }
base::Result<Routine> Routine::from_json(std::string_view text) { return rec::from_text<Routine>(text); }
base::Result<Routine> Routine::from_value(const nlohmann::json& value) { return rec::from_value<Routine>(value); }
std::string Routine::serialize_list(const std::vector<Routine>& routines) { return rec::to_text(routines); }

}  // namespace plexa::store
