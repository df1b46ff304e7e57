#pragma once
// What a start logged after the post-load banner: the plugin's warnings about its
// settings, the section lines and the installs.

#include <algorithm>
#include <string>
#include <vector>

#include "Log.h"

namespace vh::test
{
	inline const std::string post_load_banner = "********************POST LOAD*********************";

	inline std::vector<std::string> post_load_lines()
	{
		const auto messages = log_messages();
		const auto at = std::find(messages.begin(), messages.end(), post_load_banner);
		if (at == messages.end()) {
			return { "<no banner>" };
		}
		return { at + 1, messages.end() };
	}
}
