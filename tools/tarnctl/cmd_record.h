// tools/tarnctl record: recording control of a running tarnviewerd over its loopback bridge
// ("record start NAME", "record stop", "record status"). The same calls the pages make.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tarn::tarnctl {

// The recorder's default address (tarnviewerd's default listen address); TARNVIEWERD_URL overrides it.
inline constexpr const char* kDefaultRecorderUrl = "http://127.0.0.1:8470";

std::string RecordUsage();

// Runs "record ..." with the arguments after "record". Exit status: 0 done, 1 the recorder refused or
// cannot be reached, 2 wrong arguments.
int RunRecord(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarn::tarnctl
