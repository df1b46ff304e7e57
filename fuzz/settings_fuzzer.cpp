// Arbitrary base and custom INI text through one load of the settings.
//
// Input: the base file's bytes, then "|||" and the custom file's bytes; without the
// separator there is no custom file. What must hold for any input:
//   - no crash, no sanitizer report;
//   - the custom text is never changed;
//   - when the base text is rewritten, the new text starts with the UTF-8 BOM and lists
//     every key with a readable value (it gives the same flags whatever the defaults);
//   - the next load gives the same flags and leaves the bytes alone, or, for a few
//     layouts that SimpleIni reads back differently from how it wrote them, moves blank
//     lines only and settles within a few loads. Those layouts: a comment above the
//     first section that does not open the file comes back as the file's comment, and
//     an empty header "[]" names the root section, which is written without a header,
//     so that its comment comes back as its first key's and its blank lines go.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Settings.h"
#include "SettingsMerge.h"
#include "SettingsSeparator.h"

namespace
{
	struct Flags
	{
		bool values[5];
		friend bool operator==(const Flags& a, const Flags& b) { return std::memcmp(a.values, b.values, 5) == 0; }
	};

	Flags flags_of(const Settings& s)
	{
		return { { s.bCacheEditorIDs, s.bSkipJailOnPayFine, s.bGrabWithoutStealing, s.bDontPickupReadBooks,
			s.bDisableSpaceshipDockingIMOD } };
	}

	Settings with_all(bool value)
	{
		Settings s;
		s.bCacheEditorIDs = s.bSkipJailOnPayFine = s.bGrabWithoutStealing = s.bDontPickupReadBooks =
			s.bDisableSpaceshipDockingIMOD = value;
		return s;
	}

	std::string without_blank_lines(std::string_view text)
	{
		std::string kept;
		while (!text.empty()) {
			const auto end = text.find('\n');
			const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
			if (line.find_first_not_of("\r\n") != std::string_view::npos) {
				kept.append(line);
			}
			text.remove_prefix(line.size());
		}
		return kept;
	}

	void check(bool condition)
	{
		if (!condition) {
			std::abort();
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	const std::string_view input(reinterpret_cast<const char*>(data), size);
	const auto [base, custom] = fuzz::split_settings_input(input);
	const std::optional<std::string> custom_before = custom ? std::optional<std::string>(*custom) : std::nullopt;

	Settings loaded;
	const auto written = SettingsMerge::merge(loaded, base, custom);
	check(custom.has_value() == custom_before.has_value());
	check(!custom || *custom == *custom_before);

	if (!written) {
		return 0;
	}
	check(written->starts_with("\xEF\xBB\xBF"));

	// The flags the base text alone gives.
	Settings from_base;
	SettingsMerge::read_base(from_base, base);

	// Every key is there with a readable value: the defaults no longer matter.
	for (const bool start : { false, true }) {
		Settings again = with_all(start);
		SettingsMerge::read_base(again, *written);
		check(flags_of(again) == flags_of(from_base));
	}

	// Later loads see the same flags; the bytes settle, moving only blank lines.
	const auto lines = without_blank_lines(written->substr(3));
	std::string current = *written;
	for (int load = 0;; ++load) {
		Settings next;
		const auto rewritten = SettingsMerge::merge(next, current, custom);
		check(flags_of(next) == flags_of(loaded));
		if (!rewritten) {
			break;
		}
		check(load < 3);
		check(rewritten->starts_with("\xEF\xBB\xBF"));
		check(without_blank_lines(rewritten->substr(3)) == lines);
		current = *rewritten;
	}
	return 0;
}
