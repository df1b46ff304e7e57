#pragma once
// How one input of the settings fuzzer holds two files: the base text, then "|||" and
// the custom text. Without the separator there is no custom file.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz
{
	inline constexpr std::string_view settings_separator = "|||";

	inline std::pair<std::string_view, std::optional<std::string_view>> split_settings_input(std::string_view input)
	{
		const auto at = input.find(settings_separator);
		if (at == std::string_view::npos) {
			return { input, std::nullopt };
		}
		return { input.substr(0, at), input.substr(at + settings_separator.size()) };
	}

	inline std::string join_settings_input(std::string_view base, std::optional<std::string_view> custom)
	{
		std::string input(base);
		if (custom) {
			input.append(settings_separator).append(*custom);
		}
		return input;
	}
}
