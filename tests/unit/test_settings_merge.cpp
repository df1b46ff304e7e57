// The settings text on its bytes: what one load reads from the base and custom INI text,
// and what it writes back into the base file.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "Settings.h"
#include "SettingsMerge.h"
#include "SettingsText.h"
#include "Utf16Text.h"

namespace
{
	// A new file's lines end with CR LF on every platform.
	constexpr std::string_view eol = "\r\n";
	// This is the UTF-8 byte order mark. Its length serves as an offset too: default_text cuts
	// bom.size() bytes off the second of the two pieces it joins.
	constexpr std::string_view bom = "\xEF\xBB\xBF";

	// Lines joined the way a new file is written: each one ended, the BOM in front.
	std::string written(std::initializer_list<std::string_view> lines)
	{
		// Each call puts a mark in front, so joining two results leaves a second mark in the
		// middle of the text unless the later one is cut off first.
		std::string text(bom);
		for (const auto line : lines) {
			text.append(line).append(eol);
		}
		return text;
	}

	// Lines as a user would type them, with the given line end and no BOM.
	std::string typed(std::initializer_list<std::string_view> lines, std::string_view end = "\n")
	{
		// The last line gets its end as well, so a case about a file whose last line has no end
		// has to be written as a plain string instead. With the default end, typed({ "[]" }) gives
		// "[]\n".
		std::string text;
		for (const auto line : lines) {
			text.append(line).append(end);
		}
		return text;
	}

	// The five settings as one value that can be compared and printed. Each field starts at the
	// setting's default, so an expectation names just what differs: Flags{ .jail = false } means
	// jail off and the other four on. Designated initializers have to follow the order of the
	// fields, with .cache before .grab.
	struct Flags
	{
		bool cache = true;
		bool jail = true;
		bool grab = true;
		bool books = true;
		bool docking = true;

		// This compares all five fields, so a test that expects one setting to change also fails
		// when another one changes with it.
		friend bool operator==(const Flags&, const Flags&) = default;
		// GoogleTest finds this operator when a comparison fails and prints the flags by name
		// instead of as raw bytes. The values show as 1 and 0, since the stream is not switched to
		// words.
		friend std::ostream& operator<<(std::ostream& out, const Flags& f)
		{
			return out << "{cache " << f.cache << ", jail " << f.jail << ", grab " << f.grab << ", books "
			           << f.books << ", docking " << f.docking << "}";
		}
	};

	Flags flags_of(const Settings& s)
	{
		// The values are matched to the fields of Flags by position. They are all bool, so two
		// swapped entries would still compile and make tests check the wrong setting. The order
		// differs from the file's, where bGrabWithoutStealing stands before bSkipJailOnPayFine.
		return { s.bCacheEditorIDs, s.bSkipJailOnPayFine, s.bGrabWithoutStealing, s.bDontPickupReadBooks,
			s.bDisableSpaceshipDockingIMOD };
	}

	// The comment above the keys of a file the plugin creates.
	const std::initializer_list<std::string_view> file_comment_lines = {
		"; Change your settings in Varnhollow_Custom.ini, not in Varnhollow.ini: Varnhollow.ini",
		"; belongs to Varnhollow and your mod manager, which replaces it at every update.",
		"; Create Varnhollow_Custom.ini beside this file with only the keys you change, under",
		"; their sections; its values override the ones here.",
		"; Each value is one of true, false, 1, 0, yes, no, on, off, in any letter case.",
		"",
		"",
	};

	// What a load writes when there is no base file, byte for byte. Both calls of written() add a
	// byte order mark, and the substr at the end drops the second one, so a single mark leads the
	// text. The order of sections and keys here is the order in which a load has to create them.
	const std::string default_text = written(file_comment_lines) + written({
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
	}).substr(bom.size());

	// The default text with one value changed.
	std::string default_text_with(std::string_view key, std::string_view value)
	{
		// Works on a copy, so default_text stays whole for the other tests. The search text
		// includes " = true", so the key has to be one that default_text holds with that value:
		// bGrabWithoutStealing and false turn "bGrabWithoutStealing = true" into
		// "bGrabWithoutStealing = false". Each call starts from the defaults again, so two calls
		// cannot be chained to change two keys.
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
	// The two optionals are the base and the custom text, and nullopt stands for a file that does
	// not exist. The result is the text to write to the base file, or nullopt when there is
	// nothing to write.
	const auto text = SettingsMerge::merge(settings, std::nullopt, std::nullopt);
	EXPECT_EQ(flags_of(settings), Flags{});
	ASSERT_TRUE(text.has_value());
	EXPECT_EQ(*text, default_text);
}

TEST(SettingsMerge, AnEmptyBaseFileIsFilledLikeAMissingOne)
{
	Settings settings;
	// An empty view is a file that exists with no bytes in it, a different input from nullopt, and
	// both must lead to the same text.
	const auto text = SettingsMerge::merge(settings, std::string_view{}, std::nullopt);
	ASSERT_TRUE(text.has_value());
	EXPECT_EQ(*text, default_text);

	// A file holding nothing but the mark counts as empty too. The result must equal default_text
	// exactly, so the mark that was there is not doubled.
	Settings with_bom;
	EXPECT_EQ(SettingsMerge::merge(with_bom, bom, std::nullopt), default_text);
}

TEST(SettingsMerge, ABaseTextThatWouldNotChangeIsNotRewritten)
{
	Settings settings;
	EXPECT_EQ(SettingsMerge::merge(settings, default_text, std::nullopt), std::nullopt);
	EXPECT_EQ(flags_of(settings), Flags{});

	// A text is complete because each key is there with a readable value, not because it equals
	// the defaults. A value the user switched off is therefore no reason to write the file again.
	Settings off;
	const auto text = default_text_with("bDontPickupReadBooks", "false");
	EXPECT_EQ(SettingsMerge::merge(off, text, std::nullopt), std::nullopt);
	EXPECT_FALSE(off.bDontPickupReadBooks);
}

// ---- values in the base file -------------------------------------------------------

struct BaseValue
{
	std::string_view value;
	bool expected;          // the flag; the default is true
	// When this is false, expected has to be true, because the default is what stays in force.
	bool readable = true;   // false: the default stands in for it
};

class SettingsMergeBaseValue : public testing::TestWithParam<BaseValue>
{};

// The tested key is the only one in the text, so one load shows three things at once: how the
// value is read, what happens to its line, and where the other four keys are added.
TEST_P(SettingsMergeBaseValue, IsReadAsASettingWordAndKeptAsWrittenOrReplacedInPlace)
{
	const auto& [value, expected, readable] = GetParam();
	Settings settings;
	const std::string given = "bSkipJailOnPayFine = " + std::string(value);
	const auto base = typed({ "[Tweaks]", given });
	SettingsMerge::Notes notes;
	const auto text = SettingsMerge::read_base(settings, base, &notes);

	EXPECT_EQ(settings.bSkipJailOnPayFine, expected);
	// The first check covers the tested key, this one the other four: an unreadable or
	// switched-off value must not touch its neighbours.
	EXPECT_EQ(flags_of(settings), (Flags{ .jail = expected }));
	ASSERT_TRUE(text.has_value());

	// A value that reads stays as the user wrote it; one that does not is replaced by the
	// default in force, and the log says so.
	const std::string line = readable ? given : "bSkipJailOnPayFine = true";
	// Three [Tweaks] keys are added at the end of that section in the order of a new file, leaving
	// out bSkipJailOnPayFine because it is already there. The text has no [Fixes], so that section
	// is appended after two blank lines, although a new file puts it first. The added lines end in
	// "\n" like the given ones, and no byte order mark is put in front of a text that had none.
	EXPECT_EQ(*text, typed({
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
	if (readable) {
		EXPECT_TRUE(notes.empty()) << testing::PrintToString(notes);
	} else if (value.empty()) {
		// An empty value has its own wording, since there is no word to quote. The ending "using
		// true" names the value in force after the load.
		EXPECT_EQ(notes, (SettingsMerge::Notes{ "line 2: bSkipJailOnPayFine has no value, and needs one of true, false, 1, "
												"0, yes, no, on, off; using true" }));
	} else {
		// The value is quoted as written, so for "true false" the note shows both words and the
		// user can find the line by its text.
		EXPECT_EQ(notes, (SettingsMerge::Notes{ "line 2: bSkipJailOnPayFine = " + std::string(value) +
												" is not one of true, false, 1, 0, yes, no, on, off; using true" }));
	}
}

// A third argument of false marks a value that must be refused. Whitespace decides where a note
// begins: "no ; a note" is read as no, while "no;note" is one word that matches nothing. Quotes
// belong to the value, so "\"false\"" is refused, and digits are compared as text, so "01" is not
// 1.
INSTANTIATE_TEST_SUITE_P(Words, SettingsMergeBaseValue,
	testing::Values(
		// The eight setting words, in any letter case, with or without a note after them.
		BaseValue{ "no", false }, BaseValue{ "No", false }, BaseValue{ "false", false }, BaseValue{ "FaLsE", false },
		BaseValue{ "0", false }, BaseValue{ "off", false }, BaseValue{ "OFF", false }, BaseValue{ "1", true },
		BaseValue{ "yes", true }, BaseValue{ "YES", true }, BaseValue{ "On", true }, BaseValue{ "oN", true },
		BaseValue{ "TRUE", true }, BaseValue{ "true", true }, BaseValue{ "no ; a note", false },
		BaseValue{ "off\t# a note", false },
		// Anything else is no setting word: the default that was in force stays and is
		// written out, and the log says so. Words once guessed from their first letters
		// are among them.
		BaseValue{ "", true, false }, BaseValue{ "nope", true, false }, BaseValue{ "yellow", true, false },
		BaseValue{ "F", true, false }, BaseValue{ "t", true, false }, BaseValue{ "Y", true, false },
		BaseValue{ "n", true, false }, BaseValue{ "maybe", true, false }, BaseValue{ "o", true, false },
		BaseValue{ "ox", true, false }, BaseValue{ "onn", true, false }, BaseValue{ "2", true, false },
		BaseValue{ "01", true, false }, BaseValue{ "\"false\"", true, false }, BaseValue{ "-1", true, false },
		BaseValue{ "disabled", true, false }, BaseValue{ "enabled", true, false }, BaseValue{ "no;note", true, false },
		BaseValue{ "true false", true, false }));

TEST(SettingsMerge, ValuesAreReadWhateverTheLineEnds)
{
	// A lone "\r" has to end a line as well. If it did not, the whole text would be one line and
	// the flags would stay at their defaults.
	for (const std::string_view end : { "\n", "\r\n", "\r" }) {
		Settings settings;
		// The three settings are spaced differently on purpose: single spaces, none, and tabs
		// around the "=" with blanks at both ends of the line. All three must be read as off with
		// each of the line ends.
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
	// The custom value goes into the settings but not into the returned text. If it leaked there,
	// the base file would take over the user's override, and deleting the custom file later would
	// no longer bring the base value back.
	const auto text = SettingsMerge::merge(settings, base, custom);

	EXPECT_TRUE(settings.bGrabWithoutStealing);
	EXPECT_EQ(text, std::nullopt) << "the base text already held every key and must stay \"false\"";

	// Whatever else the base text lacked is added, still with the base value.
	Settings partial;
	// Here the base text lacks four keys, so a text is returned and can be searched. It must hold
	// the tested key as false, the value from the base, even though the setting itself ends up
	// true.
	const auto partial_text = SettingsMerge::merge(partial, typed({ "[Tweaks]", "bGrabWithoutStealing = false" }), custom);
	EXPECT_TRUE(partial.bGrabWithoutStealing);
	ASSERT_TRUE(partial_text.has_value());
	EXPECT_NE(partial_text->find("bGrabWithoutStealing = false"), std::string::npos);
	EXPECT_EQ(partial_text->find("bGrabWithoutStealing = true"), std::string::npos);
}

using vh::test::utf16;

namespace
{
	// The cases below hold string views, so these two texts live at namespace scope to outlast
	// them. The second argument of utf16 picks the byte order: false gives little endian, true big
	// endian. The second text has no line end after its last line, so that shape is covered too.
	const std::string utf16_le_custom = utf16("[Fixes]\r\nbCacheEditorIDs=1\r\n", false);
	const std::string utf16_be_custom = utf16("[Tweaks]\nbSkipJailOnPayFine = yes", true);
}

// Kept as an array so that sizeof gives its full length. A view made from a plain pointer would
// stop at the leading NUL and be empty; the case passes sizeof minus 1, which keeps that NUL and
// drops just the terminator.
constexpr char starts_with_nul[] = "\0\xFF[Fixes]\nbCacheEditorIDs = true\n";

struct CustomCase
{
	// Becomes the last part of the test's name. GoogleTest accepts letters, digits and underscores
	// there, and the names within one suite have to differ.
	const char* name;
	// nullopt is a custom file that does not exist, "" one that exists and is empty. The view does
	// not own its text, so the text has to outlive the test run, as string literals and the
	// constants above do.
	std::optional<std::string_view> custom;
	Flags expected;   // over a base text that turns the cache and the jail tweak off
	std::vector<std::string> notes = {};
};

class SettingsMergeCustom : public testing::TestWithParam<CustomCase>
{};

TEST_P(SettingsMergeCustom, OverridesOnlyWithReadableValues)
{
	const auto& c = GetParam();
	auto base = default_text_with("bCacheEditorIDs", "false");
	// The second value is changed by hand, because default_text_with would start again from the
	// defaults and lose the first change. The text is cut at the first mention of the key, the new
	// line is put in, and the rest continues after the old one, 25 characters further on. With
	// both values off, a custom file that turns either on is seen to do so.
	base = base.substr(0, base.find("bSkipJailOnPayFine")) + "bSkipJailOnPayFine = false" +
	       base.substr(base.find("bSkipJailOnPayFine = true") + std::string_view("bSkipJailOnPayFine = true").size());

	Settings settings;
	const auto text = SettingsMerge::merge(settings, base, c.custom);
	EXPECT_EQ(flags_of(settings), c.expected);
	EXPECT_EQ(text, std::nullopt) << "the custom file never changes what the base text says";

	// The same load again in its two steps, on fresh settings, to collect the notes of each file
	// apart. The base has to be read first, since a note about an unreadable custom value names
	// the value that stays in force: "unreadable_word" ends in "using false" because the base
	// turned that key off, while "quoted_false" ends in "using true" because the base left that
	// one on.
	Settings again;
	SettingsMerge::Notes base_notes;
	SettingsMerge::Notes custom_notes;
	SettingsMerge::read_base(again, base, &base_notes);
	SettingsMerge::read_custom(again, c.custom, &custom_notes);
	EXPECT_TRUE(base_notes.empty()) << testing::PrintToString(base_notes);
	EXPECT_EQ(custom_notes, c.notes);
}

// Where a case expects cache and jail off and the rest on, the custom text changed nothing, and
// its notes must say why if it held a setting that could not be used. "last_one_wins" gives no
// note: a key written twice is allowed, and the later line counts.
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
		CustomCase{ "unreadable_word", "[Tweaks]\nbSkipJailOnPayFine = maybe\n", { .cache = false, .jail = false },
			{ "line 2: bSkipJailOnPayFine = maybe is not one of true, false, 1, 0, yes, no, on, off; using false" } },
		CustomCase{ "quoted_false", "[Tweaks]\nbGrabWithoutStealing = \"false\"\n", { .cache = false, .jail = false },
			{ "line 2: bGrabWithoutStealing = \"false\" is not one of true, false, 1, 0, yes, no, on, off; using true" } },
		CustomCase{ "empty_value", "[Fixes]\nbCacheEditorIDs =\n", { .cache = false, .jail = false },
			{ "line 2: bCacheEditorIDs has no value, and needs one of true, false, 1, 0, yes, no, on, off; using false" } },
		CustomCase{ "wrong_section", "[Fixes]\nbSkipJailOnPayFine = true\n", { .cache = false, .jail = false },
			{ "line 2: bSkipJailOnPayFine is not read under [Fixes]; it belongs under [Tweaks]" } },
		CustomCase{ "key_before_any_section", "bCacheEditorIDs = true\n", { .cache = false, .jail = false },
			{ "line 1: bCacheEditorIDs is not read before any section; it belongs under [Fixes]" } },
		CustomCase{ "under_a_broken_header", "[Fixes\nbCacheEditorIDs = true\n", { .cache = false, .jail = false },
			{ "line 2: bCacheEditorIDs is not read under \"[Fixes\", a header without its \"]\"; it belongs under [Fixes]" } },
		CustomCase{ "no_equals", "[Fixes]\nbCacheEditorIDs true\n", { .cache = false, .jail = false },
			{ "line 2: \"bCacheEditorIDs true\" is not read: a key needs \"=\" before its value" } },
		CustomCase{ "colon_instead_of_equals", "[Tweaks]\n  bDisableSpaceshipDockingIMOD: false \n",
			{ .cache = false, .jail = false },
			{ "line 2: \"bDisableSpaceshipDockingIMOD: false\" is not read: a key needs \"=\" before its value" } },
		CustomCase{ "utf16_le", utf16_le_custom, { .cache = true, .jail = false } },
		CustomCase{ "utf16_be", utf16_be_custom, { .cache = false, .jail = true } },
		CustomCase{ "last_one_wins", "[Fixes]\nbCacheEditorIDs = true\nbCacheEditorIDs = false\n",
			{ .cache = false, .jail = false } },
		CustomCase{ "crlf_and_bom", "\xEF\xBB\xBF[Tweaks]\r\nbDisableSpaceshipDockingIMOD = false\r\n",
			{ .cache = false, .jail = false, .docking = false } },
		// Read past its NUL byte: the byte after it spoils the header, and the key is said to
		// stand outside its section.
		CustomCase{ "starts_with_nul", std::string_view(starts_with_nul, sizeof starts_with_nul - 1),
			{ .cache = false, .jail = false }, { "line 2: bCacheEditorIDs is not read before any section; it belongs under [Fixes]" } }),
	[](const testing::TestParamInfo<CustomCase>& info) { return std::string(info.param.name); });

// ---- what the user wrote stays -----------------------------------------------------

TEST(SettingsMerge, KeysInOtherLetterCaseAreFoundAndKeepTheirSpelling)
{
	Settings settings;
	const auto base = typed({ "[fixes]", "BCACHEEDITORIDS = no", "[TWEAKS]", "bskipjailonpayfine = No" });
	const auto text = SettingsMerge::merge(settings, base, std::nullopt);
	EXPECT_EQ(flags_of(settings), (Flags{ .cache = false, .jail = false }));
	ASSERT_TRUE(text.has_value());
	// The missing keys go under the user's own "[TWEAKS]". Had the header been compared by letter
	// case, a second "[Tweaks]" would have been appended and the keys already there added again.
	EXPECT_EQ(*text, typed({
						 "[fixes]",
						 "BCACHEEDITORIDS = no",
						 "[TWEAKS]",
						 "bskipjailonpayfine = No",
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
		"bDontPickupReadBooks = no",
		"extra=  spaced value  ",
		"[Fixes]",
		"bCacheEditorIDs = true",
	});
	SettingsMerge::Notes notes;
	const auto text = SettingsMerge::read_base(settings, base, &notes);
	EXPECT_EQ(flags_of(settings), (Flags{ .books = false }));
	// A key of the user's own under a section of Varnhollow is kept, and named once.
	EXPECT_EQ(notes, (SettingsMerge::Notes{ "line 10: extra is not a setting of Varnhollow, so it is not read; the "
											"settings under [Tweaks] are bGrabWithoutStealing, bSkipJailOnPayFine, "
											"bDontPickupReadBooks, bDisableSpaceshipDockingIMOD" }));
	ASSERT_TRUE(text.has_value());
	// The new keys go in at the end of [Tweaks], before the [Fixes] header, and not at the end of
	// the file, where they would belong to [Fixes] and not be read.
	EXPECT_EQ(*text, typed({
						 "; My settings, keep them",
						 "",
						 "[Mine]",
						 "; a note on my key",
						 "colour = green",
						 "",
						 "[Tweaks]",
						 "# I don't want this one",
						 "bDontPickupReadBooks = no",
						 "extra=  spaced value  ",
						 "",
						 ";Grabbing items won't count as stealing",
						 "bGrabWithoutStealing = true",
						 "",
						 ";Don't go to jail when paying fines",
						 "bSkipJailOnPayFine = true",
						 "",
						 ";Disables the docking sequence imagespace modifier",
						 "bDisableSpaceshipDockingIMOD = true",
						 "[Fixes]",
						 "bCacheEditorIDs = true",
					 }));
}

// What a user meets with a base file that needs a key added: nothing they wrote may go.
struct KeptCase
{
	const char* name;
	std::string base;
	// The whole text expected after the load. Each case must need at least one change to its base,
	// because the test fails when the load returns nothing to write.
	std::string written;
	Flags expected = {};
	SettingsMerge::Notes notes = {};
};

class SettingsMergeKept : public testing::TestWithParam<KeptCase>
{};

TEST_P(SettingsMergeKept, EveryLineStaysAndOnlyTheMissingOrUnreadableChanges)
{
	const auto& c = GetParam();
	Settings settings;
	SettingsMerge::Notes notes;
	const auto text = SettingsMerge::read_base(settings, c.base, &notes);
	EXPECT_EQ(flags_of(settings), c.expected);
	EXPECT_EQ(notes, c.notes);
	ASSERT_TRUE(text.has_value());
	EXPECT_EQ(*text, c.written);

	// The second load reads the text just written. It must find nothing to add or replace, or the
	// file would be written again at each start. The flags must also come out the same, which
	// shows that the added lines are read back with the values they were given.
	Settings again;
	SettingsMerge::Notes quiet;
	EXPECT_EQ(SettingsMerge::read_base(again, *text, &quiet), std::nullopt) << "a second load changes nothing";
	EXPECT_EQ(flags_of(again), c.expected);
}

namespace
{
	// The [Tweaks] keys, from the one named on, as a load adds them, with LF line ends.
	std::string tweaks_from(std::string_view first, std::string_view end = "\n")
	{
		// The order here has to be that of a new file, because a load adds missing keys in that
		// order.
		const std::pair<std::string_view, std::string_view> all[] = {
			{ ";Grabbing items won't count as stealing", "bGrabWithoutStealing = true" },
			{ ";Don't go to jail when paying fines", "bSkipJailOnPayFine = true" },
			{ ";Don't pick up books you read unless they're quest items/skill books/can be sold",
				"bDontPickupReadBooks = true" },
			{ ";Disables the docking sequence imagespace modifier", "bDisableSpaceshipDockingIMOD = true" },
		};
		std::string text;
		bool on = false;
		for (const auto& [comment, line] : all) {
			// Once the named key is reached, this stays true for the rest of the list.
			// tweaks_from("bDontPickupReadBooks") therefore gives the books and docking entries,
			// each as a blank line, its comment and its key. The result starts with that blank
			// line, so cases add none themselves.
			on = on || line.starts_with(first);
			if (on) {
				text.append(end).append(comment).append(end).append(line).append(end);
			}
		}
		return text;
	}

	const std::string fixes_lf = "[Fixes]\nbCacheEditorIDs = true\n";
	const std::string three_tweaks = "bGrabWithoutStealing = true\nbSkipJailOnPayFine = true\nbDontPickupReadBooks = true\n";
}

// New keys go after the last line of the section that is not blank, and blank lines behind it stay
// behind them. A comment right above the next header belongs to that header, so the keys go in
// before it. Replacing a value changes the word alone: "=  maybe  ; ask" becomes "=  true  ; ask",
// and "=#no idea" becomes "= true #no idea", with blanks added so that the "#" begins a note.
// After "# end\r" the added lines use "\r", since a "\n" there would join it into one line end and
// swallow the blank line.
INSTANTIATE_TEST_SUITE_P(Lines, SettingsMergeKept,
	testing::Values(
		KeptCase{ "comments_at_the_end_of_the_file",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing = true\n\n; my notes\n; more notes\n",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing = true\n\n; my notes\n; more notes\n" +
				tweaks_from("bSkipJailOnPayFine") },
		KeptCase{ "commented_out_key_on_the_last_line", fixes_lf + "[Tweaks]\n" + three_tweaks +
				";bDisableSpaceshipDockingIMOD = false",
			fixes_lf + "[Tweaks]\n" + three_tweaks + ";bDisableSpaceshipDockingIMOD = false\n" +
				tweaks_from("bDisableSpaceshipDockingIMOD") },
		KeptCase{ "a_note_without_equals", fixes_lf + "[Tweaks]\nremember to ask on the forum\n" + three_tweaks,
			fixes_lf + "[Tweaks]\nremember to ask on the forum\n" + three_tweaks +
				tweaks_from("bDisableSpaceshipDockingIMOD") },
		KeptCase{ "a_colon_instead_of_equals", fixes_lf + "[Tweaks]\n" + three_tweaks + "bDisableSpaceshipDockingIMOD: false\n",
			fixes_lf + "[Tweaks]\n" + three_tweaks + "bDisableSpaceshipDockingIMOD: false\n" +
				tweaks_from("bDisableSpaceshipDockingIMOD"),
			{}, { "line 7: \"bDisableSpaceshipDockingIMOD: false\" is not read: a key needs \"=\" before its value" } },
		KeptCase{ "an_inline_comment_on_a_readable_value",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing = no ; I like stealing\n",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing = no ; I like stealing\n" + tweaks_from("bSkipJailOnPayFine"),
			{ .grab = false } },
		KeptCase{ "an_inline_comment_on_an_unreadable_value",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing =  maybe  ; ask me later\n" + "bSkipJailOnPayFine=#no idea\n",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing =  true  ; ask me later\n" + "bSkipJailOnPayFine= true #no idea\n" +
				tweaks_from("bDontPickupReadBooks"),
			{},
			{ "line 4: bGrabWithoutStealing = maybe  ; ask me later is not one of true, false, 1, 0, yes, no, on, off; "
			  "using true",
				"line 5: bSkipJailOnPayFine = #no idea is not one of true, false, 1, 0, yes, no, on, off; using true" } },
		KeptCase{ "a_key_given_twice_with_a_comment_above_the_second",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing = true\n; changed my mind\nbGrabWithoutStealing = false\n",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing = true\n; changed my mind\nbGrabWithoutStealing = false\n" +
				tweaks_from("bSkipJailOnPayFine"),
			{ .grab = false } },
		KeptCase{ "the_second_copy_counts_and_is_the_one_replaced",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing = false\nbGrabWithoutStealing = disabled\n",
			fixes_lf + "[Tweaks]\nbGrabWithoutStealing = false\nbGrabWithoutStealing = true\n" +
				tweaks_from("bSkipJailOnPayFine"),
			{}, { "line 5: bGrabWithoutStealing = disabled is not one of true, false, 1, 0, yes, no, on, off; using true" } },
		KeptCase{ "a_repeated_header_gets_the_key_at_its_last_copy",
			"[Tweaks]\nbGrabWithoutStealing = no\n\n" + fixes_lf + "\n[Tweaks]\n" + "bSkipJailOnPayFine = no\n\n",
			"[Tweaks]\nbGrabWithoutStealing = no\n\n" + fixes_lf + "\n[Tweaks]\n" + "bSkipJailOnPayFine = no\n" +
				tweaks_from("bDontPickupReadBooks") + "\n",
			{ .jail = false, .grab = false } },
		KeptCase{ "a_comment_right_above_the_next_header_stays_with_it",
			"[Tweaks]\n" + three_tweaks + "\n; the fixes\n[Fixes]\nbCacheEditorIDs = 1\n",
			"[Tweaks]\n" + three_tweaks + tweaks_from("bDisableSpaceshipDockingIMOD") +
				"\n; the fixes\n[Fixes]\nbCacheEditorIDs = 1\n" },
		KeptCase{ "a_key_in_the_wrong_section_stays_where_it_is",
			"[Fixes]\nbCacheEditorIDs = true\nbSkipJailOnPayFine = false\n[Tweaks]\n",
			"[Fixes]\nbCacheEditorIDs = true\nbSkipJailOnPayFine = false\n[Tweaks]\n" +
				tweaks_from("bGrabWithoutStealing"),
			{}, { "line 3: bSkipJailOnPayFine is not read under [Fixes]; it belongs under [Tweaks]" } },
		KeptCase{ "keys_under_a_header_without_its_bracket",
			"[Fixes]\nbCacheEditorIDs = off\n[Tweaks\nbSkipJailOnPayFine = false\nmine = 1\n",
			"[Fixes]\nbCacheEditorIDs = off\n[Tweaks\nbSkipJailOnPayFine = false\nmine = 1\n\n\n[Tweaks]\n" +
				tweaks_from("bGrabWithoutStealing"),
			{ .cache = false },
			{ "line 4: bSkipJailOnPayFine is not read under \"[Tweaks\", a header without its \"]\"; it belongs under "
			  "[Tweaks]" } },
		KeptCase{ "line_ends_stay_and_added_lines_end_as_the_line_before",
			"[Fixes]\r\nbCacheEditorIDs = true\r\n[Tweaks]\rbGrabWithoutStealing = no\n",
			"[Fixes]\r\nbCacheEditorIDs = true\r\n[Tweaks]\rbGrabWithoutStealing = no\n" +
				tweaks_from("bSkipJailOnPayFine", "\n"),
			{ .grab = false } },
		KeptCase{ "a_carriage_return_never_meets_a_line_feed",
			"[Fixes]\nbCacheEditorIDs = true\n[Tweaks]\nbGrabWithoutStealing = no\r\n# end\r",
			"[Fixes]\nbCacheEditorIDs = true\n[Tweaks]\nbGrabWithoutStealing = no\r\n# end\r" +
				tweaks_from("bSkipJailOnPayFine", "\r"),
			{ .grab = false } },
		KeptCase{ "carriage_returns_only", "[Tweaks]\rbGrabWithoutStealing = no\r",
			"[Tweaks]\rbGrabWithoutStealing = no\r" + tweaks_from("bSkipJailOnPayFine", "\r") +
				"\r\r[Fixes]\r\r;Load editorIDs for skipped forms\rbCacheEditorIDs = true\r",
			{ .grab = false } },
		KeptCase{ "a_last_line_without_its_end_gets_one", "[Fixes]\r\nbCacheEditorIDs = true",
			"[Fixes]\r\nbCacheEditorIDs = true\r\n\r\n\r\n[Tweaks]\r\n" + tweaks_from("bGrabWithoutStealing", "\r\n") },
		KeptCase{ "the_byte_order_mark_stays", "\xEF\xBB\xBF[Fixes]\nbCacheEditorIDs = 0\n",
			"\xEF\xBB\xBF[Fixes]\nbCacheEditorIDs = 0\n\n\n[Tweaks]\n" + tweaks_from("bGrabWithoutStealing"),
			{ .cache = false } }),
	[](const testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

TEST(SettingsMerge, NonAsciiTextPassesThroughUnchanged)
{
	Settings settings;
	const auto base = typed({ "[Åsa]", "; заметка", "名前 = 値", "[Fixes]", "bCacheEditorIDs = no" });
	const auto text = SettingsMerge::merge(settings, base, std::nullopt);
	ASSERT_TRUE(text.has_value());
	// The expected text begins with base itself, so each byte of the user's section, comment and
	// key must be unchanged. Two blank lines and the new section follow.
	EXPECT_EQ(*text, base + "\n\n[Tweaks]\n" + tweaks_from("bGrabWithoutStealing"));
	EXPECT_FALSE(settings.bCacheEditorIDs);
}

// ---- a base text that cannot be held whole is left alone -------------------------------

TEST(SettingsMerge, ABaseTextWithANulByteIsReadButNeverRewritten)
{
	// SimpleIni would stop at the NUL; the settings after it count all the same, and the
	// file, whose bytes a rewrite could not keep, stays as it is.
	Settings settings;
	const std::string base = typed({ "[Tweaks]", "bSkipJailOnPayFine = no" }) + std::string(1, '\0') +
	                         typed({ "[Fixes]", "bCacheEditorIDs = false" });
	SettingsMerge::Notes notes;
	// This text lacks three keys, which would otherwise lead to a rewrite. The result is nullopt
	// all the same, and the note tells the user why nothing was added.
	EXPECT_EQ(SettingsMerge::read_base(settings, base, &notes), std::nullopt);
	EXPECT_EQ(flags_of(settings), (Flags{ .cache = false, .jail = false }));
	EXPECT_EQ(notes, (SettingsMerge::Notes{
						 "not rewritten: line 3 holds a NUL byte, which the settings are read past, as if it were not there" }));
}

// ---- text that an editor or a crash left in another shape ---------------------------

struct ShapeCase
{
	const char* name;
	std::string text;
	Flags expected;
	std::vector<std::string> notes;
};

class SettingsMergeShape : public testing::TestWithParam<ShapeCase>
{};

// Every setting further down counts, and nothing is said of a section that is there.
TEST_P(SettingsMergeShape, EverySettingIsReadAndTheFileStaysAsItIs)
{
	const auto& c = GetParam();
	Settings base;
	SettingsMerge::Notes base_notes;
	const auto written = SettingsMerge::read_base(base, c.text, &base_notes);
	EXPECT_EQ(flags_of(base), c.expected);
	EXPECT_EQ(base_notes, c.notes);
	// Whether there is a text depends on the case: those with UTF-16 or a NUL give none, and those
	// with repeated UTF-8 marks do, because shape_text lacks three keys.
	if (written) {
		// A rewrite keeps the file's shape: every mark it had, and the lines it had.
		Settings again;
		EXPECT_EQ(SettingsMerge::read_base(again, *written), std::nullopt) << *written;
		// Compares what stands before the first "[". For the doubled mark that is six bytes, so a
		// rewrite that reduced the marks to one would fail here.
		EXPECT_EQ(written->substr(0, c.text.find('[')), c.text.substr(0, c.text.find('[')));
	}

	// The same bytes read as a custom file must give the same settings. The notes are not
	// compared, since those expected by the cases are about rewriting the base file.
	Settings custom;
	SettingsMerge::Notes custom_notes;
	SettingsMerge::read_custom(custom, c.text, &custom_notes);
	EXPECT_EQ(flags_of(custom), c.expected);
}

namespace
{
	// One setting is turned off in each section. A reader that loses the first header leaves
	// bGrabWithoutStealing on, and one that stops early leaves bCacheEditorIDs on, so either
	// mistake shows in the flags.
	const std::string shape_text = "[Tweaks]\r\nbGrabWithoutStealing = false\r\n[Fixes]\r\nbCacheEditorIDs = false\r\n";
	const std::string utf16_not_written = "not rewritten: it is UTF-16 text, which is read but never written";
}

// substr(2) takes off the two-byte mark that utf16 puts in front, so the encoding has to be
// recognised from the text itself. The case with letters beyond ASCII is joined from three pieces,
// each without its mark, because a mark in the middle would be part of the text. Its four raw
// bytes need an explicit length, as two of them are NUL.
INSTANTIATE_TEST_SUITE_P(Shapes, SettingsMergeShape,
	testing::Values(
		ShapeCase{ "utf16_le_without_mark", utf16(shape_text, false).substr(2), { .cache = false, .grab = false },
			{ utf16_not_written } },
		ShapeCase{ "utf16_be_without_mark", utf16(shape_text, true).substr(2), { .cache = false, .grab = false },
			{ utf16_not_written } },
		ShapeCase{ "utf16_with_a_letter_beyond_ascii", utf16("; Gr", false).substr(2) + std::string("\xFC\0\xDF\0", 4) + utf16("\r\n" + shape_text, false).substr(2),
			{ .cache = false, .grab = false }, { utf16_not_written } },
		ShapeCase{ "doubled_utf8_mark", "\xEF\xBB\xBF\xEF\xBB\xBF" + shape_text, { .cache = false, .grab = false }, {} },
		ShapeCase{ "tripled_utf8_mark", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" + shape_text,
			{ .cache = false, .grab = false }, {} },
		ShapeCase{ "nul_on_line_1", std::string("\0\0", 2) + shape_text, { .cache = false, .grab = false },
			{ "not rewritten: line 1 holds a NUL byte, which the settings are read past, as if it were not there" } },
		ShapeCase{ "nul_inside_a_key", "[Tweaks]\r\nbGrab" + std::string(1, '\0') + "WithoutStealing = false\r\n[Fixes]\r\nbCacheEditorIDs = false\r\n",
			{ .cache = false, .grab = false },
			{ "not rewritten: line 2 holds a NUL byte, which the settings are read past, as if it were not there" } }),
	[](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// ---- a misspelt key is named --------------------------------------------------------

struct SpellingCase
{
	const char* name;
	std::string text;
	std::vector<std::string> notes;
};

class SettingsMergeSpelling : public testing::TestWithParam<SpellingCase>
{};

TEST_P(SettingsMergeSpelling, AKeyThatIsNoneOfTheFiveIsNamedOnceInTheSectionsOfVarnhollowOnly)
{
	const auto& c = GetParam();
	// Both files are checked with the same text and the same expected notes, so the advice on
	// spelling cannot differ between them.
	for (const bool custom : { false, true }) {
		Settings settings;
		SettingsMerge::Notes notes;
		if (custom) {
			SettingsMerge::read_custom(settings, c.text, &notes);
		} else {
			SettingsMerge::read_base(settings, c.text, &notes);
		}
		EXPECT_EQ(settings.bGrabWithoutStealing, true) << "a misspelt key sets nothing";
		// The base text is also told which keys it lacks: only the spelling notes count here.
		std::vector<std::string> spelling;
		for (const auto& note : notes) {
			if (note.find("not a setting of Varnhollow") != std::string::npos) {
				spelling.push_back(note);
			}
		}
		EXPECT_EQ(spelling, c.notes) << (custom ? "custom" : "base");
	}
}

// The suggestion ignores letter case and names the section just when the key was written under the
// wrong one: "bGrabWithoutStealin" under [Fixes] gets ", under [Tweaks]" added. With no similar
// key, the note lists the keys of the section instead. Keys under [Mine] or before any section may
// be the user's own, so they get no spelling note.
INSTANTIATE_TEST_SUITE_P(Keys, SettingsMergeSpelling,
	testing::Values(
		SpellingCase{ "swapped_letters", "[Tweaks]\r\nbGrabWithoutStaeling = false\r\n",
			{ "line 2: bGrabWithoutStaeling is not a setting of Varnhollow, so it is not read; did you mean "
			  "bGrabWithoutStealing?" } },
		SpellingCase{ "letter_missing_other_case", "\r\n[tweaks]\r\n; mine\r\nGRABWITHOUTSTEALING = false\r\n",
			{ "line 4: GRABWITHOUTSTEALING is not a setting of Varnhollow, so it is not read; did you mean "
			  "bGrabWithoutStealing?" } },
		SpellingCase{ "in_the_other_section", "[Fixes]\r\nbGrabWithoutStealin = false\r\n",
			{ "line 2: bGrabWithoutStealin is not a setting of Varnhollow, so it is not read; did you mean "
			  "bGrabWithoutStealing, under [Tweaks]?" } },
		SpellingCase{ "nothing_close", "[Tweaks]\r\nbMoreLoot = true\r\n",
			{ "line 2: bMoreLoot is not a setting of Varnhollow, so it is not read; the settings under [Tweaks] are "
			  "bGrabWithoutStealing, bSkipJailOnPayFine, bDontPickupReadBooks, bDisableSpaceshipDockingIMOD" } },
		SpellingCase{ "another_section_is_the_users", "[Mine]\r\nbGrabWithoutStaeling = false\r\n", {} },
		SpellingCase{ "before_any_section", "bGrabWithoutStaeling = false\r\n[Tweaks]\r\n", {} }),
	[](const testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.name); });

TEST(SettingsMerge, UnicodeTextIsReadAsTheTextItHoldsAndNeverRewritten)
{
	// Notepad's "Unicode" (UTF-16 LE) and "Unicode big endian", with their byte-order marks.
	for (const bool big_endian : { false, true }) {
		Settings settings;
		SettingsMerge::Notes notes;
		// Three keys are absent, so the load has something it would add, and that is what brings
		// the "not rewritten" note.
		const auto base = utf16("[Fixes]\r\nbCacheEditorIDs = false\r\n[Tweaks]\r\nbGrabWithoutStealing = no\r\n", big_endian);
		EXPECT_EQ(SettingsMerge::read_base(settings, base, &notes), std::nullopt);
		EXPECT_EQ(flags_of(settings), (Flags{ .cache = false, .grab = false }));
		EXPECT_EQ(notes, (SettingsMerge::Notes{ "not rewritten: it is UTF-16 text, which is read but never written" }));

		// Every key there: nothing to say.
		Settings complete;
		SettingsMerge::Notes none;
		// With all five keys readable there is nothing to add. The result is nullopt again, but
		// without a note, so a complete UTF-16 file does not cause a message at each start.
		std::string all = "[Fixes]\r\nbCacheEditorIDs = 0\r\n[Tweaks]\r\n" + three_tweaks + "bDisableSpaceshipDockingIMOD=no\r\n";
		EXPECT_EQ(SettingsMerge::read_base(complete, utf16(all, big_endian), &none), std::nullopt);
		EXPECT_EQ(flags_of(complete), (Flags{ .cache = false, .docking = false }));
		EXPECT_TRUE(none.empty()) << testing::PrintToString(none);
	}

	// Characters beyond ASCII, a pair of surrogates among them, come through as UTF-8;
	// a broken pair and a lone last byte as U+FFFD.
	EXPECT_EQ(SettingsText::decode(std::string("\xFF\xFE;\0\xC5\0\x3D\xD8\x00\xDE\n\0", 12)).text, ";\xC3\x85\xF0\x9F\x98\x80\n");
	// Seven bytes, big endian by their mark. D8 3D is the first half of a pair, but 00 3B follows,
	// which is ";" and no second half, so the first unit becomes U+FFFD and the ";" is kept. The
	// last 00 has no partner and becomes U+FFFD too.
	EXPECT_EQ(SettingsText::decode(std::string("\xFE\xFF\xD8\x3D\0;\0", 7)).text, "\xEF\xBF\xBD;\xEF\xBF\xBD");
	EXPECT_EQ(SettingsText::decode("\xEF\xBB\xBF;x").encoding, SettingsText::Encoding::utf8_bom);
}

// ---- the rewrite is stable -----------------------------------------------------------

class SettingsMergeStable : public testing::TestWithParam<std::string>
{};

TEST_P(SettingsMergeStable, MergingTheWrittenTextAgainChangesNothing)
{
	Settings first;
	const auto text = SettingsMerge::merge(first, GetParam(), std::nullopt);
	// Each text in the list has to lack a key or hold an unreadable value. A complete one would
	// give nullopt here and fail before the second load.
	ASSERT_TRUE(text.has_value());

	Settings second;
	EXPECT_EQ(SettingsMerge::merge(second, *text, std::nullopt), std::nullopt);
	// An unreadable value is replaced by the default that was in force, so the second load reads
	// from the file what the first one assumed.
	EXPECT_EQ(flags_of(second), flags_of(first));
}

// Many of these are malformed on purpose: empty and unclosed headers, a value without a key, a
// line without "=". A key added in the wrong place among them would not be found by the second
// load and would be added once more.
INSTANTIATE_TEST_SUITE_P(Texts, SettingsMergeStable,
	testing::Values(std::string(),
		typed({ "[Tweaks]", "bSkipJailOnPayFine = no" }),
		typed({ "[fixes]", "BCACHEEDITORIDS = 0", "[tweaks]", "bgrabwithoutstealing = Off" }, "\r\n"),
		typed({ "; file comment", "; two lines", "", "[Mine]", "a = 1", "; trailing comment" }),
		typed({ "loose = key before any section", "[Fixes]", ";mine", "bCacheEditorIDs = yes" }),
		typed({ "[Tweaks]", "bDontPickupReadBooks = maybe", "bDontPickupReadBooks = n", "junk line", "[broken" }),
		typed({ "[ Fixes ]", "  bCacheEditorIDs   =   off   ", "=value without key", "[]", "root = 1" }),
		std::string("\xEF\xBB\xBF\xEF\xBB\xBF[Fixes]\nbCacheEditorIDs = false\n"),
		typed({ "", "; about my settings", "[Fixes]", "bCacheEditorIDs = no" }),
		typed({ "; file comment", "", "; root comment", "[]", "root = 1", "[Tweaks]", "bSkipJailOnPayFine = 0" }),
		typed({ "[]" }), typed({ "", ";", "[[]", "[]" })));

// ---- what a created file says --------------------------------------------------------

namespace
{
	// A comment block's words joined into one line, as a reader takes them in.
	std::string comment_words(std::string_view text)
	{
		// Builds one line from wrapped comment lines, so a sentence can be searched for wherever
		// it was broken: "...you change, under" and "; their sections; ..." become "under their
		// sections;". One ";" and the blanks after it are removed, and lines that do not start
		// with ";" are left out.
		std::string words;
		for (const auto& line : SettingsText::split_lines(text)) {
			if (!line.content.starts_with(";")) {
				continue;
			}
			auto content = line.content.substr(1);
			while (content.starts_with(" ")) {
				content.remove_prefix(1);
			}
			if (!words.empty()) {
				words += ' ';
			}
			words += content;
		}
		return words;
	}
}

TEST(SettingsMerge, ACreatedFileSaysWhereToChangeSettingsAndWhichWordsCount)
{
	const auto words = comment_words(SettingsMerge::file_comment());
	EXPECT_NE(words.find(SettingsMerge::editing_rule), std::string::npos) << words;
	EXPECT_NE(words.find("Each value is one of true, false, 1, 0, yes, no, on, off, in any letter case."), std::string::npos)
		<< words;
	// The notes expected in the tests above quote this same list, so changing a word means
	// changing the messages and the file comment together.
	EXPECT_EQ(SettingsMerge::setting_words, "true, false, 1, 0, yes, no, on, off");

	Settings settings;
	const auto text = SettingsMerge::read_base(settings, std::nullopt);
	ASSERT_TRUE(text.has_value());
	// "[Fixes]" follows the comment directly, so file_comment() has to end with its own blank
	// lines. bom is a view and is turned into a string first, since it cannot be joined with "+"
	// as it is.
	EXPECT_TRUE(text->starts_with(std::string(bom) + SettingsMerge::file_comment() + "[Fixes]\r\n")) << *text;
}

// ---- a file that repeats a mistake ------------------------------------------------------

TEST(SettingsMerge, TheSameWarningIsGivenForTenLinesThenOnceWithTheCountOfTheRest)
{
	// A key line without "=" written 700,000 times, and a key in the wrong section 12 times.
	std::string custom = "[Fixes]\n";
	for (int i = 0; i < 700000; ++i) {
		custom += "bCacheEditorIDs true\n";
	}
	for (int i = 0; i < 12; ++i) {
		custom += "bSkipJailOnPayFine = false\n";
	}
	custom += "bCacheEditorIDs: off\n";
	Settings settings;
	SettingsMerge::Notes notes;
	SettingsMerge::read_custom(settings, custom, &notes);

	SettingsMerge::Notes expected;
	for (int line = 700002; line < 700012; ++line) {
		expected.push_back("line " + std::to_string(line) +
						   ": bSkipJailOnPayFine is not read under [Fixes]; it belongs under [Tweaks]");
	}
	for (int line = 2; line < 12; ++line) {
		expected.push_back("line " + std::to_string(line) +
						   ": \"bCacheEditorIDs true\" is not read: a key needs \"=\" before its value");
	}
	// Another line of the same kind counts with them, whatever its words.
	expected.push_back("and 2 more lines like that, up to line 700013: bSkipJailOnPayFine is not read under [Fixes]; "
					   "it belongs under [Tweaks]");
	// 700000 lines and the one with the colon make 700001, and ten were given in full, which
	// leaves 699991. The lines differ in their words, so this note names the key they start with
	// instead of quoting one of them.
	expected.push_back("and 699991 more lines like that, up to line 700014: a line that starts with bCacheEditorIDs is "
					   "not read: a key needs \"=\" before its value");
	EXPECT_EQ(notes, expected);
	EXPECT_EQ(flags_of(settings), Flags{});

	// The base file counts its own the same way, and fills in what it lacks.
	Settings base_settings;
	SettingsMerge::Notes base_notes;
	// A text is returned because neither kind of line counts as a setting, so the keys still have
	// to be added. The notes must equal those of the custom file, so adding keys brings no note of
	// its own.
	EXPECT_TRUE(SettingsMerge::read_base(base_settings, custom, &base_notes).has_value());
	EXPECT_EQ(base_notes, expected);
}
