// The settings text on its bytes: what one load reads from the base and custom INI text,
// and what it writes back into the base file.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "Settings.h"
#include "SettingsMerge.h"

namespace
{
	// SimpleIni ends its lines the platform's way.
#ifdef _WIN32
	constexpr std::string_view eol = "\r\n";
#else
	constexpr std::string_view eol = "\n";
#endif
	constexpr std::string_view bom = "\xEF\xBB\xBF";

	// Lines joined the way SimpleIni writes them: each one ended, the BOM in front.
	std::string written(std::initializer_list<std::string_view> lines)
	{
		std::string text(bom);
		for (const auto line : lines) {
			text.append(line).append(eol);
		}
		return text;
	}

	// Lines as a user would type them, with the given line end and no BOM.
	std::string typed(std::initializer_list<std::string_view> lines, std::string_view end = "\n")
	{
		std::string text;
		for (const auto line : lines) {
			text.append(line).append(end);
		}
		return text;
	}

	struct Flags
	{
		bool cache = true;
		bool jail = true;
		bool grab = true;
		bool books = true;
		bool docking = true;

		friend bool operator==(const Flags&, const Flags&) = default;
		friend std::ostream& operator<<(std::ostream& out, const Flags& f)
		{
			return out << "{cache " << f.cache << ", jail " << f.jail << ", grab " << f.grab << ", books "
			           << f.books << ", docking " << f.docking << "}";
		}
	};

	Flags flags_of(const Settings& s)
	{
		return { s.bCacheEditorIDs, s.bSkipJailOnPayFine, s.bGrabWithoutStealing, s.bDontPickupReadBooks,
			s.bDisableSpaceshipDockingIMOD };
	}

	const std::string default_text = written({
		"[Fixes]",
		"",
		";Load editorIDs for skipped forms",
		"bCacheEditorIDs = true",
		"",
		"",
		"[Tweaks]",
		"",
		";Grabbing items won't count as stealing",
		"bGrabWithoutStealing = true",
		"",
		";Don't go to jail when paying fines",
		"bSkipJailOnPayFine = true",
		"",
		";Don't pick up books you read unless they're quest items/skill books/can be sold",
		"bDontPickupReadBooks = true",
		"",
		";Disables the docking sequence imagespace modifier",
		"bDisableSpaceshipDockingIMOD = true",
	});

	// The default text with one value changed.
	std::string default_text_with(std::string_view key, std::string_view value)
	{
		std::string text = default_text;
		const std::string from = std::string(key) + " = true";
		const auto at = text.find(from);
		EXPECT_NE(at, std::string::npos) << key;
		text.replace(at, from.size(), std::string(key) + " = " + std::string(value));
		return text;
	}
}

TEST(SettingsMerge, NoFilesGiveEveryDefaultAndANewBaseText)
{
	Settings settings;
	const auto text = SettingsMerge::merge(settings, std::nullopt, std::nullopt);
	EXPECT_EQ(flags_of(settings), Flags{});
	ASSERT_TRUE(text.has_value());
	EXPECT_EQ(*text, default_text);
}

TEST(SettingsMerge, AnEmptyBaseFileIsFilledLikeAMissingOne)
{
	Settings settings;
	const auto text = SettingsMerge::merge(settings, std::string_view{}, std::nullopt);
	ASSERT_TRUE(text.has_value());
	EXPECT_EQ(*text, default_text);

	Settings with_bom;
	EXPECT_EQ(SettingsMerge::merge(with_bom, bom, std::nullopt), default_text);
}

TEST(SettingsMerge, ABaseTextThatWouldNotChangeIsNotRewritten)
{
	Settings settings;
	EXPECT_EQ(SettingsMerge::merge(settings, default_text, std::nullopt), std::nullopt);
	EXPECT_EQ(flags_of(settings), Flags{});

	Settings off;
	const auto text = default_text_with("bDontPickupReadBooks", "false");
	EXPECT_EQ(SettingsMerge::merge(off, text, std::nullopt), std::nullopt);
	EXPECT_FALSE(off.bDontPickupReadBooks);
}

// ---- values in the base file -------------------------------------------------------

struct BaseValue
{
	std::string_view value;
	bool expected;   // the flag; the default is true
};

class SettingsMergeBaseValue : public testing::TestWithParam<BaseValue>
{};

TEST_P(SettingsMergeBaseValue, IsReadByItsFirstLettersAndWrittenBackAsWord)
{
	const auto [value, expected] = GetParam();
	Settings settings;
	const auto base = typed({ "[Tweaks]", "bSkipJailOnPayFine = " + std::string(value) });
	const auto text = SettingsMerge::merge(settings, base, std::nullopt);

	EXPECT_EQ(settings.bSkipJailOnPayFine, expected);
	EXPECT_EQ(flags_of(settings), (Flags{ .jail = expected }));
	ASSERT_TRUE(text.has_value());
	const std::string line = std::string("bSkipJailOnPayFine = ") + (expected ? "true" : "false");
	EXPECT_EQ(*text, written({
						 "[Tweaks]",
						 line,
						 "",
						 ";Grabbing items won't count as stealing",
						 "bGrabWithoutStealing = true",
						 "",
						 ";Don't pick up books you read unless they're quest items/skill books/can be sold",
						 "bDontPickupReadBooks = true",
						 "",
						 ";Disables the docking sequence imagespace modifier",
						 "bDisableSpaceshipDockingIMOD = true",
						 "",
						 "",
						 "[Fixes]",
						 "",
						 ";Load editorIDs for skipped forms",
						 "bCacheEditorIDs = true",
					 }));
}

INSTANTIATE_TEST_SUITE_P(Words, SettingsMergeBaseValue,
	testing::Values(BaseValue{ "no", false }, BaseValue{ "No", false }, BaseValue{ "false", false },
		BaseValue{ "F", false }, BaseValue{ "0", false }, BaseValue{ "off", false }, BaseValue{ "OFF", false },
		BaseValue{ "nope", false }, BaseValue{ "1", true }, BaseValue{ "yes", true }, BaseValue{ "On", true },
		BaseValue{ "TRUE", true }, BaseValue{ "t", true }, BaseValue{ "Y", true },
		// Unreadable: the default that was in force stays and is written out.
		BaseValue{ "", true }, BaseValue{ "maybe", true }, BaseValue{ "o", true }, BaseValue{ "ox", true },
		BaseValue{ "2", true }, BaseValue{ "\"false\"", true }, BaseValue{ "-1", true }));

TEST(SettingsMerge, ValuesAreReadWhateverTheLineEnds)
{
	for (const std::string_view end : { "\n", "\r\n", "\r" }) {
		Settings settings;
		const auto base = typed({ "[Fixes]", "bCacheEditorIDs = 0", "[Tweaks]", "bGrabWithoutStealing=no",
									"  bDisableSpaceshipDockingIMOD\t=\tfalse  " },
			end);
		SettingsMerge::merge(settings, base, std::nullopt);
		EXPECT_EQ(flags_of(settings), (Flags{ .cache = false, .grab = false, .docking = false }))
			<< "line end " << testing::PrintToString(std::string(end));
	}
}

// ---- the custom file ---------------------------------------------------------------

TEST(SettingsMerge, CustomValueWinsButTheBaseTextKeepsItsOwn)
{
	Settings settings;
	const auto base = default_text_with("bGrabWithoutStealing", "false");
	const auto custom = typed({ "[Tweaks]", "bGrabWithoutStealing = true" });
	const auto text = SettingsMerge::merge(settings, base, custom);

	EXPECT_TRUE(settings.bGrabWithoutStealing);
	EXPECT_EQ(text, std::nullopt) << "the base text already held every key and must stay \"false\"";

	// Whatever else the base text lacked is added, still with the base value.
	Settings partial;
	const auto partial_text = SettingsMerge::merge(partial, typed({ "[Tweaks]", "bGrabWithoutStealing = false" }), custom);
	EXPECT_TRUE(partial.bGrabWithoutStealing);
	ASSERT_TRUE(partial_text.has_value());
	EXPECT_NE(partial_text->find("bGrabWithoutStealing = false"), std::string::npos);
	EXPECT_EQ(partial_text->find("bGrabWithoutStealing = true"), std::string::npos);
}

constexpr char starts_with_nul[] = "\0\xFF[Fixes]\nbCacheEditorIDs = true\n";

struct CustomCase
{
	const char* name;
	std::optional<std::string_view> custom;
	Flags expected;   // over a base text that turns the cache and the jail tweak off
};

class SettingsMergeCustom : public testing::TestWithParam<CustomCase>
{};

TEST_P(SettingsMergeCustom, OverridesOnlyWithReadableValues)
{
	const auto& c = GetParam();
	auto base = default_text_with("bCacheEditorIDs", "false");
	base = base.substr(0, base.find("bSkipJailOnPayFine")) + "bSkipJailOnPayFine = false" +
	       base.substr(base.find("bSkipJailOnPayFine = true") + std::string_view("bSkipJailOnPayFine = true").size());

	Settings settings;
	const auto text = SettingsMerge::merge(settings, base, c.custom);
	EXPECT_EQ(flags_of(settings), c.expected);
	EXPECT_EQ(text, std::nullopt) << "the custom file never changes what the base text says";
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsMergeCustom,
	testing::Values(
		CustomCase{ "missing", std::nullopt, { .cache = false, .jail = false } },
		CustomCase{ "empty", "", { .cache = false, .jail = false } },
		CustomCase{ "only_bom", "\xEF\xBB\xBF", { .cache = false, .jail = false } },
		CustomCase{ "comments_only", "; nothing here\n# nor here\n", { .cache = false, .jail = false } },
		CustomCase{ "turns_cache_on", "[Fixes]\nbCacheEditorIDs = yes\n", { .cache = true, .jail = false } },
		CustomCase{ "turns_books_off", "[Tweaks]\nbDontPickupReadBooks = off\n",
			{ .cache = false, .jail = false, .books = false } },
		CustomCase{ "other_letter_case", "[TWEAKS]\nBSKIPJAILONPAYFINE = On\n[fixes]\nbcacheeditorids=1\n",
			{ .cache = true, .jail = true } },
		CustomCase{ "unreadable_word", "[Tweaks]\nbSkipJailOnPayFine = maybe\n", { .cache = false, .jail = false } },
		CustomCase{ "empty_value", "[Fixes]\nbCacheEditorIDs =\n", { .cache = false, .jail = false } },
		CustomCase{ "wrong_section", "[Fixes]\nbSkipJailOnPayFine = true\n", { .cache = false, .jail = false } },
		CustomCase{ "key_before_any_section", "bCacheEditorIDs = true\n", { .cache = false, .jail = false } },
		CustomCase{ "no_equals", "[Fixes]\nbCacheEditorIDs true\n", { .cache = false, .jail = false } },
		CustomCase{ "last_one_wins", "[Fixes]\nbCacheEditorIDs = true\nbCacheEditorIDs = false\n",
			{ .cache = false, .jail = false } },
		CustomCase{ "crlf_and_bom", "\xEF\xBB\xBF[Tweaks]\r\nbDisableSpaceshipDockingIMOD = false\r\n",
			{ .cache = false, .jail = false, .docking = false } },
		CustomCase{ "starts_with_nul", std::string_view(starts_with_nul, sizeof starts_with_nul - 1),
			{ .cache = false, .jail = false } }),
	[](const testing::TestParamInfo<CustomCase>& info) { return std::string(info.param.name); });

// ---- what the user wrote stays -----------------------------------------------------

TEST(SettingsMerge, KeysInOtherLetterCaseAreFoundAndKeepTheirSpelling)
{
	Settings settings;
	const auto base = typed({ "[fixes]", "BCACHEEDITORIDS = no", "[TWEAKS]", "bskipjailonpayfine = No" });
	const auto text = SettingsMerge::merge(settings, base, std::nullopt);
	EXPECT_EQ(flags_of(settings), (Flags{ .cache = false, .jail = false }));
	ASSERT_TRUE(text.has_value());
	EXPECT_EQ(*text, written({
						 "[fixes]",
						 "BCACHEEDITORIDS = false",
						 "",
						 "",
						 "[TWEAKS]",
						 "bskipjailonpayfine = false",
						 "",
						 ";Grabbing items won't count as stealing",
						 "bGrabWithoutStealing = true",
						 "",
						 ";Don't pick up books you read unless they're quest items/skill books/can be sold",
						 "bDontPickupReadBooks = true",
						 "",
						 ";Disables the docking sequence imagespace modifier",
						 "bDisableSpaceshipDockingIMOD = true",
					 }));
}

TEST(SettingsMerge, UserSectionsKeysAndCommentsStay)
{
	Settings settings;
	const auto base = typed({
		"; My settings, keep them",
		"",
		"[Mine]",
		"; a note on my key",
		"colour = green",
		"",
		"[Tweaks]",
		"# I don't want this one",
		"bDontPickupReadBooks = n",
		"extra=  spaced value  ",
		"[Fixes]",
		"bCacheEditorIDs = true",
	});
	const auto text = SettingsMerge::merge(settings, base, std::nullopt);
	EXPECT_EQ(flags_of(settings), (Flags{ .books = false }));
	ASSERT_TRUE(text.has_value());
	EXPECT_EQ(*text, written({
						 "; My settings, keep them",
						 "",
						 "",
						 "[Mine]",
						 "",
						 "; a note on my key",
						 "colour = green",
						 "",
						 "",
						 "[Tweaks]",
						 "",
						 "# I don't want this one",
						 "bDontPickupReadBooks = false",
						 "extra = spaced value",
						 "",
						 ";Grabbing items won't count as stealing",
						 "bGrabWithoutStealing = true",
						 "",
						 ";Don't go to jail when paying fines",
						 "bSkipJailOnPayFine = true",
						 "",
						 ";Disables the docking sequence imagespace modifier",
						 "bDisableSpaceshipDockingIMOD = true",
						 "",
						 "",
						 "[Fixes]",
						 "bCacheEditorIDs = true",
					 }));
}

TEST(SettingsMerge, NonAsciiTextPassesThroughUnchanged)
{
	Settings settings;
	const auto base = default_text + typed({ "", "[Åsa]", "; заметка", "名前 = 値" });
	const auto text = SettingsMerge::merge(settings, base, std::nullopt);
	ASSERT_TRUE(text.has_value()) << "the line ends of the user's part differ on this platform only";
	EXPECT_NE(text->find("[Åsa]"), std::string::npos);
	EXPECT_NE(text->find("; заметка"), std::string::npos);
	EXPECT_NE(text->find("名前 = 値"), std::string::npos);
}

// ---- a base text that cannot be held whole is left alone -------------------------------

TEST(SettingsMerge, ABaseTextWithANulByteIsReadButNeverRewritten)
{
	// SimpleIni stops at the NUL; writing its document back would drop the rest.
	Settings settings;
	const std::string base = typed({ "[Tweaks]", "bSkipJailOnPayFine = no" }) + std::string(1, '\0') +
	                         typed({ "[Mine]", "precious = 1" });
	EXPECT_EQ(SettingsMerge::merge(settings, base, std::nullopt), std::nullopt);
	EXPECT_FALSE(settings.bSkipJailOnPayFine);

	// Notepad's "Unicode": UTF-16 LE with its BOM. None of it reads; all of it stays.
	std::string utf16 = "\xFF\xFE";
	for (const char c : typed({ "[Fixes]", "bCacheEditorIDs = false" }, "\r\n")) {
		utf16.push_back(c);
		utf16.push_back('\0');
	}
	Settings wide;
	EXPECT_EQ(SettingsMerge::merge(wide, utf16, std::nullopt), std::nullopt);
	EXPECT_EQ(flags_of(wide), Flags{});
}

TEST(SettingsMerge, ABaseTextWithAnUnclosedSectionHeaderIsNeverRewritten)
{
	// SimpleIni files the keys below "[Tweaks" under a section named "Tweaks\n..."; written
	// back, that header would take in one more line at every load.
	Settings settings;
	const auto base = typed({ "[Fixes]", "bCacheEditorIDs = off", "[Tweaks", "bSkipJailOnPayFine = false", "mine = 1" });
	EXPECT_EQ(SettingsMerge::merge(settings, base, std::nullopt), std::nullopt);
	EXPECT_EQ(flags_of(settings), (Flags{ .cache = false }));

	// A bad header line that no key follows does no harm and is dropped like any junk.
	Settings harmless;
	const auto text = SettingsMerge::merge(harmless, typed({ "[Fixes]", "bCacheEditorIDs = off", "[Tweaks" }), std::nullopt);
	ASSERT_TRUE(text.has_value());
	EXPECT_EQ(text->find("[Tweaks" + std::string(eol)), std::string::npos);
	EXPECT_EQ(flags_of(harmless), (Flags{ .cache = false }));
}

// ---- the rewrite is stable -----------------------------------------------------------

class SettingsMergeStable : public testing::TestWithParam<std::string>
{};

TEST_P(SettingsMergeStable, MergingTheWrittenTextAgainChangesNothing)
{
	Settings first;
	const auto text = SettingsMerge::merge(first, GetParam(), std::nullopt);
	ASSERT_TRUE(text.has_value());

	Settings second;
	EXPECT_EQ(SettingsMerge::merge(second, *text, std::nullopt), std::nullopt);
	EXPECT_EQ(flags_of(second), flags_of(first));
}

INSTANTIATE_TEST_SUITE_P(Texts, SettingsMergeStable,
	testing::Values(std::string(),
		typed({ "[Tweaks]", "bSkipJailOnPayFine = no" }),
		typed({ "[fixes]", "BCACHEEDITORIDS = 0", "[tweaks]", "bgrabwithoutstealing = Off" }, "\r\n"),
		typed({ "; file comment", "; two lines", "", "[Mine]", "a = 1", "; trailing comment" }),
		typed({ "loose = key before any section", "[Fixes]", ";mine", "bCacheEditorIDs = yes" }),
		typed({ "[Tweaks]", "bDontPickupReadBooks = maybe", "bDontPickupReadBooks = n", "junk line", "[broken" }),
		typed({ "[ Fixes ]", "  bCacheEditorIDs   =   off   ", "=value without key", "[]", "root = 1" }),
		std::string("\xEF\xBB\xBF\xEF\xBB\xBF[Fixes]\nbCacheEditorIDs = false\n")));

// Layouts that SimpleIni reads back differently from how it wrote them: a comment above
// the first section that does not open the file comes back as the file's comment, and
// "[]" names the root section, which is written without a header, so that its comment
// comes back as its first key's and its blank lines go. Later loads move blank lines
// only, keep the flags, and settle.
TEST(SettingsMerge, LayoutQuirksMoveOnlyBlankLinesAndSettle)
{
	const auto without_blank_lines = [](std::string_view text) {
		text.remove_prefix(bom.size());
		std::string kept;
		while (!text.empty()) {
			const auto end = text.find('\n');
			const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
			if (line.find_first_not_of("\r\n") != std::string_view::npos) {
				kept += line;
			}
			text.remove_prefix(line.size());
		}
		return kept;
	};

	for (const auto& base : { typed({ "", "; about my settings", "[Fixes]", "bCacheEditorIDs = no" }),
			 typed({ "; file comment", "", "; root comment", "[]", "root = 1", "[Tweaks]", "bSkipJailOnPayFine = 0" }),
			 typed({ "[]" }), typed({ "", ";", "[[]", "[]" }) }) {
		Settings first;
		const auto once = SettingsMerge::merge(first, base, std::nullopt);
		ASSERT_TRUE(once.has_value());

		std::string current = *once;
		int loads = 0;
		for (;; ++loads) {
			Settings next;
			const auto again = SettingsMerge::merge(next, current, std::nullopt);
			EXPECT_EQ(flags_of(next), flags_of(first));
			if (!again) {
				break;
			}
			ASSERT_LT(loads, 3) << testing::PrintToString(base);
			EXPECT_EQ(without_blank_lines(*again), without_blank_lines(*once));
			current = *again;
		}
	}
}
