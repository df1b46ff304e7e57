// The editor-ID hooks as the game meets them: the plugin loaded by the stand-in host
// replaces slots 76, 77 and 78 of the stand-in's 117 form tables; the game then sets and
// asks for editor IDs through those slots, and other plugins ask through GetFormEditorID.

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CacheTesting.h"
#include "FormTables.h"
#include "Log.h"
#include "StringPool.h"

using namespace vh::test;
using namespace vh::test::cache;

namespace
{
	// Slot 76 answers with a form's 32-bit word, 77 with its text, and 78 takes a new text. The
	// three are adjacent, and the install test relies on that when it treats everything below
	// `word_slot` or above `set_slot` as untouched.
	constexpr std::size_t word_slot = 76;
	constexpr std::size_t get_slot = 77;
	constexpr std::size_t set_slot = 78;
	// The helpers below compare whole messages, so the leading tab is part of the match.
	const std::string install_line = "\tInstalled editorID cache";

	std::size_t count_of(const std::vector<std::string>& lines, const std::string& line)
	{
		return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
	}

	// Gives -1 for a message that is not in the log, because 0 is a valid position.
	std::ptrdiff_t position_of(const std::vector<std::string>& lines, const std::string& line)
	{
		const auto it = std::find(lines.begin(), lines.end(), line);
		return it == lines.end() ? -1 : it - lines.begin();
	}

	// Sums the calls that reached the game's own set functions, over all tables. Subtracting one
	// table's count leaves the calls that went to the others.
	std::uint64_t total_set_calls()
	{
		std::uint64_t total = 0;
		for (std::size_t position = 0; position < form_table_count; ++position) {
			total += form_tables::calls(position).set;
		}
		return total;
	}
}

TEST(CacheInstall, ReplacesTheThreeSlotsOfEveryTableAndLogsOnceAfterwards)
{
	const auto plugin = start_plugin();
	const HMODULE module = plugin.host->module();

	std::set<std::uintptr_t> words, gets, sets;
	for (std::size_t position = 0; position < form_table_count; ++position) {
		SCOPED_TRACE("table " + std::to_string(form_tables::id(position)));
		for (const auto slot : { word_slot, get_slot, set_slot }) {
			EXPECT_NE(form_tables::slot(position, slot), form_tables::original(position, slot));
			// A changed slot is not enough: the new address has to lie inside the loaded plugin's
			// module.
			EXPECT_TRUE(inside_module(module, form_tables::slot(position, slot)));
		}
		// The rest of each table must keep its original pointers. A write that landed one slot
		// off, at 75 or 79, would show up here with its slot number.
		for (std::size_t slot = 0; slot < form_table_slots; ++slot) {
			if (slot < word_slot || slot > set_slot) {
				EXPECT_EQ(form_tables::slot(position, slot), form_tables::original(position, slot)) << "slot " << slot;
			}
		}
		// The sets drop duplicates, so after the loop their sizes are the numbers of distinct
		// functions found across the tables.
		words.insert(form_tables::slot(position, word_slot));
		gets.insert(form_tables::slot(position, get_slot));
		sets.insert(form_tables::slot(position, set_slot));
	}
	// One query function for every table; one set wrapper per table, each with its own
	// forward pointer.
	EXPECT_EQ(words.size(), 1u);
	EXPECT_EQ(gets.size(), 1u);
	EXPECT_EQ(sets.size(), form_table_count);
	// Both query sets have size 1 even if the same function went into slots 76 and 77, so the two
	// addresses are compared as well.
	EXPECT_NE(*words.begin(), *gets.begin());

	const auto lines = log_messages();
	EXPECT_EQ(count_of(lines, install_line), 1u);
	EXPECT_LT(position_of(lines, "[FIXES]"), position_of(lines, install_line));
	// The count above has already shown that the install message is present, so its position is a
	// real index. It has to come before the tweaks heading.
	EXPECT_LT(position_of(lines, install_line), position_of(lines, "[TWEAKS]"));
}

TEST(CacheInstall, SwitchedOffLeavesEveryTableAloneAndTheExportAnswersEmpty)
{
	const auto plugin = start_plugin(cache_off_ini);

	EXPECT_TRUE(form_tables::untouched());
	const auto lines = log_messages();
	EXPECT_NE(position_of(lines, "[FIXES]"), -1);
	EXPECT_EQ(count_of(lines, install_line), 0u);

	// The game's own functions still answer through the tables.
	StandInForm form(fresh_form_id());
	const auto text = fresh_text("Off");
	// Taken before the set call, so that the unchanged number afterwards shows that no pool handle
	// was made for the text while the cache is off.
	const auto makes = StringPool::get().makes();
	EXPECT_EQ(form_tables::call_set(3, &form, text.c_str()), form_tables::own_set_result(3));
	EXPECT_EQ(form_tables::call_get(3, &form), form_tables::own_text(3));
	EXPECT_EQ(form_tables::call_word(3, &form), form_tables::own_word(3));
	EXPECT_EQ(StringPool::get().makes(), makes);

	// Asks for the form that was just set, then for zero and for values at the edges of the
	// run-time range. The export must give an empty string for them, not null.
	for (const std::uint32_t id : { form.formID, 0u, 0xFEFFFFFFu, 0xFF000000u, 0xFFFFFFFFu }) {
		const char* answer = plugin.editor_id(id);
		ASSERT_NE(answer, nullptr);
		EXPECT_STREQ(answer, "");
	}
}

TEST(CacheInstall, GetFormEditorIDAnswersEmptyBeforeAnyStore)
{
	// Loaded, but the post-load message (and so every install) has not come yet.
	const auto plugin = start_plugin(cache_on_ini, false);
	EXPECT_TRUE(form_tables::untouched());
	for (const std::uint32_t id : { 0u, 1u, 0x00012345u, 0xFF000000u, 0xFFFFFFFFu }) {
		const char* answer = plugin.editor_id(id);
		ASSERT_NE(answer, nullptr);
		EXPECT_STREQ(answer, "");
	}
}

TEST(CacheHooks, EachTableCachesThenHandsTheCallToItsOwnSetFunction)
{
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();

	std::vector<StandInForm> forms;
	std::vector<std::string> texts;
	forms.reserve(form_table_count);
	// Both vectors are filled before the first call. The checks below compare the addresses of
	// forms and characters, which a growing vector could move.
	for (std::size_t position = 0; position < form_table_count; ++position) {
		forms.emplace_back(fresh_form_id());
		texts.push_back(fresh_text("Table"));
	}

	for (std::size_t position = 0; position < form_table_count; ++position) {
		SCOPED_TRACE("table " + std::to_string(form_tables::id(position)));
		const auto before = form_tables::calls(position);
		// The set calls of the other 116 tables so far. If a wrapper forwarded to the wrong
		// table's function, this number would change and the check after the call would fail.
		const auto others = total_set_calls() - before.set;

		const auto result = form_tables::call_set(position, &forms[position], texts[position].c_str());

		const auto after = form_tables::calls(position);
		EXPECT_EQ(result, form_tables::own_set_result(position));
		EXPECT_EQ(after.set, before.set + 1);
		EXPECT_EQ(total_set_calls() - after.set, others);
		EXPECT_EQ(after.set_form, &forms[position]);
		// Both sides are `const char*`, so this compares addresses: the game's function must get
		// the caller's own pointer, not a copy with the same characters.
		EXPECT_EQ(after.set_text, texts[position].c_str());
		// The text was cached before the game's own function ran.
		EXPECT_EQ(after.makes_at_set, pool.makes());
		EXPECT_EQ(pool.last_form(), &forms[position]);
	}

	// Every table's queries answer for every form: there is one cache.
	for (std::size_t position = 0; position < form_table_count; ++position) {
		// The shift by 40 makes each table answer for a form that was set through a different one.
		// Table 0 asks for form 40, and table 77 wraps round to form 0, since (77 + 40) % 117 is
		// 0.
		const auto& form = forms[(position + 40) % form_table_count];
		const auto& text = texts[(position + 40) % form_table_count];
		EXPECT_EQ(form_tables::call_get(position, &form), pool.text_address(text));
		EXPECT_EQ(form_tables::call_word(position, &form), pool.word(text));
		EXPECT_EQ(plugin.editor_id(form.formID), pool.text_address(text));
	}
}

TEST(CacheHooks, QueriesAnswerFromTheCacheAloneAndNeverReachTheGame)
{
	const auto plugin = start_plugin();
	StandInForm never_set(fresh_form_id());
	// An ID from the run-time range, which the cache does not store, next to an ordinary ID that
	// simply was not set. Both must be answered as misses.
	StandInForm run_time(0xFF000123);

	for (std::size_t position = 0; position < form_table_count; ++position) {
		const auto before = form_tables::calls(position);
		for (const auto* form : { &never_set, &run_time }) {
			const char* text = form_tables::call_get(position, form);
			ASSERT_NE(text, nullptr);
			EXPECT_STREQ(text, "");
			EXPECT_EQ(form_tables::call_word(position, form), 0u);
		}
		const auto after = form_tables::calls(position);
		// The counters belong to the game's own query functions. If they stand still, a miss was
		// answered with empty text and word 0 without falling back to the game.
		EXPECT_EQ(after.get, before.get);
		EXPECT_EQ(after.word, before.word);
	}
}

namespace
{
	// Which kind of pointer a case hands to the set function. Null and empty are separate because
	// both must be refused, yet passed on unchanged.
	enum class Text
	{
		given,
		null,
		empty,
	};

	// One row of the filter table: the input, and in `cached` whether the text should be stored.
	// `name` becomes the suffix of the generated test's name.
	struct FilterCase
	{
		const char* name;
		std::uint32_t formID;
		Text text;
		bool cached;
	};

	class CacheSetFilter : public testing::TestWithParam<FilterCase>
	{
	};
}

// Runs one set call per case and derives each expectation from `cached`: the number of handles
// made, the answers of the export and both query slots, and the references left in the pool. The
// forwarding checks are the same for all cases.
TEST_P(CacheSetFilter, DecidesWhatIsCachedAndAlwaysRunsTheGamesOwnFunction)
{
	const auto& param = GetParam();
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();

	StandInForm form(param.formID);
	// Made in all cases, also where null or empty text is passed instead. There it only serves to
	// show that its reference count stays at 0.
	const auto given = fresh_text("Filter");
	const char* const empty = "";
	const char* text = param.text == Text::given ? given.c_str() : param.text == Text::null ? nullptr : empty;
	constexpr std::size_t position = 57;

	const auto makes = pool.makes();
	const auto before = form_tables::calls(position);
	const auto result = form_tables::call_set(position, &form, text);
	const auto after = form_tables::calls(position);

	EXPECT_EQ(result, form_tables::own_set_result(position));
	EXPECT_EQ(after.set, before.set + 1);
	EXPECT_EQ(after.set_form, &form);
	// Compares pointers, so the null case checks that null itself reached the game's function.
	EXPECT_EQ(after.set_text, text);
	// A refused call must not even make a handle, so the decision has to come before the pool is
	// asked.
	EXPECT_EQ(pool.makes(), makes + (param.cached ? 1 : 0));
	// The game's function saw the final number of makes, so no handle was made after it had been
	// called.
	EXPECT_EQ(after.makes_at_set, pool.makes());

	const char* expected = param.cached ? pool.text_address(given) : "";
	const char* answer = plugin.editor_id(param.formID);
	ASSERT_NE(answer, nullptr);
	EXPECT_STREQ(answer, expected);
	EXPECT_STREQ(form_tables::call_get(position, &form), expected);
	EXPECT_EQ(form_tables::call_word(position, &form), param.cached ? pool.word(given) : 0u);
	EXPECT_EQ(pool.refcount(given), param.cached ? 1u : 0u);
}

// The run-time range is refused from 0xFF000000 up to 0xFFFFFFFE. Its neighbours on both sides,
// 0xFEFFFFFF and 0xFFFFFFFF, are cached, and so is 0. A plain check of the top byte would
// therefore fail the all-bits case.
INSTANTIATE_TEST_SUITE_P(Cases, CacheSetFilter,
	testing::Values(FilterCase{ "LastLoadedFormID", 0xFEFFFFFF, Text::given, true },
		FilterCase{ "FirstRunTimeFormID", 0xFF000000, Text::given, false },
		FilterCase{ "LastRunTimeFormID", 0xFFFFFFFE, Text::given, false },
		FilterCase{ "AllBitsFormID", 0xFFFFFFFF, Text::given, true },
		FilterCase{ "ZeroFormID", 0x00000000, Text::given, true },
		FilterCase{ "NullText", 0x00B00001, Text::null, false },
		FilterCase{ "EmptyText", 0x00B00002, Text::empty, false },
		FilterCase{ "EmptyTextRunTimeFormID", 0xFF000001, Text::empty, false }),
	[](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(CacheStore, KeepsTheFirstTextAndReleasesEveryLaterOne)
{
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();
	StandInForm form(fresh_form_id());
	const auto first = fresh_text("First");
	const auto second = fresh_text("Second");
	constexpr std::size_t position = 12;

	const auto makes = pool.makes();
	const auto sets = form_tables::calls(position).set;
	form_tables::call_set(position, &form, first.c_str());
	form_tables::call_set(position, &form, second.c_str());
	// The first text again, through the neighbouring table. It tests a repeat of the text already
	// stored, and it explains why `position` counts two set calls while the pool counts three
	// makes.
	form_tables::call_set(position + 1, &form, first.c_str());

	// A handle is made on each call, also when the form already has a text. The surplus ones must
	// be released again, which the reference counts below check.
	EXPECT_EQ(pool.makes(), makes + 3);
	EXPECT_EQ(form_tables::calls(position).set, sets + 2);
	EXPECT_EQ(form_tables::calls(position).set_text, second.c_str());
	// The map holds one reference to the first text; none is left on the second, nor a
	// second one on the first.
	EXPECT_EQ(pool.refcount(first), 1u);
	EXPECT_EQ(pool.refcount(second), 0u);

	EXPECT_EQ(form_tables::call_get(position, &form), pool.text_address(first));
	EXPECT_EQ(form_tables::call_word(position, &form), pool.word(first));
	EXPECT_EQ(plugin.editor_id(form.formID), pool.text_address(first));
	// An underflow would mean that a handle was released more often than it was made.
	EXPECT_EQ(pool.counts().underflows, 0u);
	EXPECT_EQ(pool.counts().dirty_makes, 0u);
}

TEST(CacheStore, HoldsOneReferencePerCachedForm)
{
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();
	StandInForm one(fresh_form_id());
	StandInForm two(fresh_form_id());
	const auto shared = fresh_text("Shared");

	const auto before = pool.counts();
	form_tables::call_set(0, &one, shared.c_str());
	EXPECT_EQ(pool.refcount(shared), 1u);
	form_tables::call_set(1, &two, shared.c_str());
	EXPECT_EQ(pool.refcount(shared), 2u);
	// A repeat for a form that is already cached: the third handle is made and given back, so the
	// count stays at 2. That gives the totals below, three makes but only two references held.
	form_tables::call_set(2, &one, shared.c_str());
	EXPECT_EQ(pool.refcount(shared), 2u);

	const auto after = pool.counts();
	EXPECT_EQ(after.makes - before.makes, 3u);
	EXPECT_EQ(after.held - before.held, 2);
	EXPECT_EQ(after.underflows, before.underflows);
	EXPECT_EQ(after.dirty_makes, before.dirty_makes);
	EXPECT_EQ(plugin.editor_id(one.formID), pool.text_address(shared));
	EXPECT_EQ(plugin.editor_id(two.formID), pool.text_address(shared));
}

TEST(CacheStore, AHandleWithoutEntryAnswersEmptyAndStillTakesTheFormID)
{
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();
	StandInForm form(fresh_form_id());
	const auto nothing = fresh_text("Nothing");
	const auto later = fresh_text("Later");
	// From here on the pool answers this text with a handle that has no entry behind it.
	pool.make_null(nothing);

	form_tables::call_set(20, &form, nothing.c_str());
	const char* answer = plugin.editor_id(form.formID);
	ASSERT_NE(answer, nullptr);
	EXPECT_STREQ(answer, "");
	EXPECT_STREQ(form_tables::call_get(20, &form), "");
	EXPECT_EQ(form_tables::call_word(20, &form), 0u);

	// The later text is turned into a handle, but the FormID is already taken by the empty one.
	// The new handle is released, its count returns to 0, and the answers stay empty.
	const auto makes = pool.makes();
	form_tables::call_set(20, &form, later.c_str());
	EXPECT_EQ(pool.makes(), makes + 1);
	EXPECT_EQ(pool.refcount(later), 0u);
	EXPECT_STREQ(plugin.editor_id(form.formID), "");
	EXPECT_EQ(form_tables::call_word(20, &form), 0u);
}

TEST(CacheStore, FollowsForwardingEntriesToTheTextAndStopsAtANullLink)
{
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();
	const auto alias = fresh_text("Alias");
	const auto middle = fresh_text("Middle");
	const auto target = fresh_text("Target");
	const auto dangling = fresh_text("Dangling");
	// Two links in a row, alias to middle to target, so following just one of them would end at
	// the wrong entry. The third text forwards to nothing.
	pool.forward(alias, middle.c_str());
	pool.forward(middle, target.c_str());
	pool.forward(dangling, nullptr);

	StandInForm chained(fresh_form_id());
	StandInForm broken(fresh_form_id());
	form_tables::call_set(30, &chained, alias.c_str());
	form_tables::call_set(31, &broken, dangling.c_str());

	EXPECT_EQ(plugin.editor_id(chained.formID), pool.text_address(target));
	EXPECT_EQ(form_tables::call_get(30, &chained), pool.text_address(target));
	EXPECT_EQ(form_tables::call_word(30, &chained), pool.word(target));
	// The reference is on the entry the handle names, not on the one it leads to.
	EXPECT_EQ(pool.refcount(alias), 1u);
	// Releasing has to go to the same entry that was counted up. A reference moved to the target
	// would leave the two counts out of step.
	EXPECT_EQ(pool.refcount(target), 0u);
	// Asked by name, the form answers to the text it is cached with, not to the text the
	// game handed over.
	EXPECT_EQ(plugin.form_id_of(target.c_str()), chained.formID);
	// 0 is the answer for a name that no cached form has. The alias and the middle entry only lead
	// to the text, and the dangling one leads to none.
	EXPECT_EQ(plugin.form_id_of(alias.c_str()), 0u);
	EXPECT_EQ(plugin.form_id_of(middle.c_str()), 0u);
	EXPECT_EQ(plugin.form_id_of(dangling.c_str()), 0u);

	const char* answer = plugin.editor_id(broken.formID);
	ASSERT_NE(answer, nullptr);
	EXPECT_STREQ(answer, "");
	EXPECT_STREQ(form_tables::call_get(31, &broken), "");
	EXPECT_EQ(form_tables::call_word(31, &broken), 0u);
}

TEST(CacheStore, AnswersWithTheLowHalfOfTheWordAndThePoolsOwnCharacters)
{
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();
	StandInForm form(fresh_form_id());
	const auto text = fresh_text("Word");
	// Stored through table 99 and asked for through table 5 below, which works because the tables
	// share one cache.
	form_tables::call_set(99, &form, text.c_str());

	const auto& entry = pool.entry(text);
	// The marker has to be present in the entry first. Without it, the next check could not show
	// that the answer is cut down to the low 32 bits.
	ASSERT_EQ(entry.linkOrWord & StringPool::word_high_marker, StringPool::word_high_marker);
	EXPECT_EQ(form_tables::call_word(5, &form), static_cast<std::uint32_t>(entry.linkOrWord));
	EXPECT_EQ(plugin.editor_id(form.formID), entry.text);
	// The answer must not point into the caller's buffer, which lives only as long as `text` does.
	EXPECT_NE(plugin.editor_id(form.formID), text.c_str());
}
