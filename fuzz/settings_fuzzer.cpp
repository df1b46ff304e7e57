// Arbitrary base and custom INI text through one load of the settings.
//
// Input: the base file's bytes, then "|||" and the custom file's bytes; without the
// separator there is no custom file. What must hold for any input:
//   - no crash, no sanitizer report;
//   - the custom text is never changed;
//   - every line of the base text appears in the rewritten text, in order and byte for
//     byte, except that the value that counts of a key may be replaced by "true" or
//     "false", and a last line without its end may get one;
//   - the rewritten text keeps the byte-order mark or its lack (an empty text gets one),
//     lists every key with a readable value, and so gives the same flags whatever the
//     defaults; the next load gives the same flags and leaves it alone;
//   - a UTF-8 text without a NUL byte that is not rewritten already holds every key
//     with a readable value, unless a "[" stands alone on a line (SimpleIni takes the
//     next line for the section's name, so nothing can be added after it);
//   - the record of a rewrite reads back as one, and judges the file it started from,
//     the rewritten file and the file cut short anywhere in the write as the
//     rewrite's own; the input itself read as a record never crashes, and a record it
//     holds judges its own two texts so.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Settings.h"
#include "SettingsMerge.h"
#include "SettingsRewrite.h"
#include "SettingsSeparator.h"
#include "SettingsText.h"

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

	// The input as a leftover record: refused, or a record whose texts judge as its own.
	if (const auto read = SettingsRewrite::read_record(input); std::holds_alternative<SettingsRewrite::Record>(read)) {
		const auto& record = std::get<SettingsRewrite::Record>(read);
		// A record marked as written owns no text but its new one.
		check(record.written || SettingsRewrite::judge(record, record.from) != SettingsRewrite::Standing::changed);
		check(SettingsRewrite::judge(record, record.to) != SettingsRewrite::Standing::changed);
	}

	const auto [base, custom] = fuzz::split_settings_input(input);
	const std::optional<std::string> custom_before = custom ? std::optional<std::string>(*custom) : std::nullopt;

	Settings loaded;
	const auto written = SettingsMerge::merge(loaded, base, custom);
	check(custom.has_value() == custom_before.has_value());
	check(!custom || *custom == *custom_before);

	SettingsMerge::Notes notes;
	Settings custom_only;
	SettingsMerge::read_custom(custom_only, custom, &notes);

	const auto decoded = SettingsText::decode(base);
	const bool utf8 = decoded.encoding == SettingsText::Encoding::utf8 || decoded.encoding == SettingsText::Encoding::utf8_bom;
	if (!written) {
		SettingsMerge::Notes base_notes;
		Settings quiet;
		SettingsMerge::read_base(quiet, base, &base_notes);
		const bool lone_bracket = std::any_of(base_notes.begin(), base_notes.end(),
			[](const std::string& note) { return note.starts_with("not rewritten: line "); });
		if (utf8 && decoded.text.find('\0') == std::string::npos && !lone_bracket) {
			Settings low = with_all(false);
			Settings high = with_all(true);
			SettingsMerge::read_base(low, base);
			SettingsMerge::read_base(high, base);
			check(flags_of(low) == flags_of(high));
		}
		return 0;
	}
	check(utf8);
	const bool bom = decoded.encoding == SettingsText::Encoding::utf8_bom || decoded.text.empty();
	check(written->starts_with("\xEF\xBB\xBF") == bom);
	// As many marks as the file had, one for a new file.
	const std::size_t marks = std::max<std::size_t>(decoded.marks, decoded.text.empty() ? 1 : 0);
	check(SettingsText::decode(*written).marks == marks);
	check(SettingsText::keeps_every_line(decoded.text, std::string_view(*written).substr(3 * marks)));

	// The flags the base text alone gives.
	Settings from_base;
	SettingsMerge::read_base(from_base, base);

	// Every key is there with a readable value: the defaults no longer matter.
	for (const bool start : { false, true }) {
		Settings again = with_all(start);
		check(!SettingsMerge::read_base(again, *written));
		check(flags_of(again) == flags_of(from_base));
	}

	Settings next;
	check(!SettingsMerge::merge(next, *written, custom));
	check(flags_of(next) == flags_of(loaded));

	// The record a rewrite of this file keeps beside it.
	const auto record_bytes = SettingsRewrite::record(base, *written);
	const auto read = SettingsRewrite::read_record(record_bytes);
	check(std::holds_alternative<SettingsRewrite::Record>(read));
	const auto& record = std::get<SettingsRewrite::Record>(read);
	check(record.from == base && record.to == *written);
	check(SettingsRewrite::judge(record, base) == SettingsRewrite::Standing::from);
	check(SettingsRewrite::judge(record, *written) == SettingsRewrite::Standing::to);
	const std::size_t cut = SettingsRewrite::fingerprint(input) % (written->size() + 1);
	const auto part = written->substr(0, cut) + (cut < base.size() ? std::string(base.substr(cut)) : std::string());
	check(SettingsRewrite::judge(record, part) != SettingsRewrite::Standing::changed);
	return 0;
}
