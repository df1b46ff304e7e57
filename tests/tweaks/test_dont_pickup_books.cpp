// Don't pick up read books, through the replaced slot 346 of the player's table: which
// game functions run on each path, with what, and whether the pick-up goes ahead.

#include <climits>

#include <gtest/gtest.h>

#include "Game/Points.h"
#include "TweakGame.h"
#include "TweakTesting.h"

using namespace vh::test;
using namespace vh::test::game;

namespace
{
	using K = BookCallKind;

	// One pick-up: the scene, the answers the game's queries give, and what must follow. With
	// skipped set, the game's own pick-up must not run; calls lists the helper calls expected on
	// the way.
	struct BookCase
	{
		const char* name;
		BookSetup setup;
		bool nullReference = false;
		bool exemptAnswer = false;        // 45044
		std::int32_t valueAnswer = 0;     // 64271
		bool skipped = false;
		std::vector<K> calls;             // in order
	};

	BookSetup book(std::uint8_t flags = book_read)
	{
		BookSetup setup;
		setup.bookFlags = flags;
		return setup;
	}

	// Applies one change to a copy of the setup, so each case differs from book() in a visible
	// way. The change is a plain function pointer, so the lambdas cannot capture anything.
	BookSetup with(BookSetup setup, void (*change)(BookSetup&))
	{
		change(setup);
		return setup;
	}

	// The longest path. Without an attached record the exemption query and the lock pair fall
	// away, which leaves the second list.
	const std::vector<K> all_record_steps{ K::exemptQuery, K::lock, K::unlock, K::valueQuery, K::release };
	const std::vector<K> without_record{ K::valueQuery, K::release };

	// Cases that stop early have shorter call lists: an unread book only releases its base object,
	// and an exempting query skips the lock. The flag bits 01, 04 and 10 let the pick-up go ahead
	// but do not shorten the path, so they expect the full list. OtherFlagBits sets 0xE2, which
	// contains none of these three bits, and is still skipped. For the value, 1 and above let the
	// pick-up go ahead, while zero and negative numbers do not.
	std::vector<BookCase> book_cases()
	{
		return {
			{ "NullReference", book(), true, false, 0, false, {} },
			{ "NullBaseObject", with(book(), [](BookSetup& s) { s.base = false; }), false, false, 0, false, {} },
			{ "NotABook", with(book(), [](BookSetup& s) { s.formType = 0x22; }), false, false, 0, false, { K::release } },
			{ "NotABookButReadFlags", with(book(0xFF), [](BookSetup& s) { s.formType = 0x24; }), false, false, 0, false,
				{ K::release } },
			{ "Unread", book(0x00), false, false, 0, false, { K::release } },
			{ "UnreadWithOtherBits", book(0xF7), false, false, 0, false, { K::release } },
			{ "ExemptByQuery", book(), false, true, 0, false, { K::exemptQuery, K::release } },
			{ "ExemptBySubRecord", with(book(), [](BookSetup& s) { s.subRecordFlags = 0x01; }), false, false, 0, false,
				{ K::exemptQuery, K::lock, K::unlock, K::release } },
			{ "SubRecordOtherBits", with(book(), [](BookSetup& s) { s.subRecordFlags = 0xFE; }), false, false, 0, true,
				all_record_steps },
			{ "NoSubRecord", with(book(), [](BookSetup& s) { s.subRecord = false; }), false, false, 0, true, all_record_steps },
			{ "ValueOne", book(), false, false, 1, false, all_record_steps },
			{ "ValueLarge", book(), false, false, INT_MAX, false, all_record_steps },
			{ "ValueZero", book(), false, false, 0, true, all_record_steps },
			{ "ValueNegative", book(), false, false, -1, true, all_record_steps },
			{ "ValueMostNegative", book(), false, false, INT_MIN, true, all_record_steps },
			{ "FlagBit01", book(book_read | 0x01), false, false, 0, false, all_record_steps },
			{ "FlagBit04", book(book_read | 0x04), false, false, 0, false, all_record_steps },
			{ "FlagBit10", book(book_read | 0x10), false, false, 0, false, all_record_steps },
			{ "OtherFlagBits", book(book_read | 0xE2), false, false, 0, true, all_record_steps },
			{ "NoExemption", book(), false, false, 0, true, all_record_steps },
			{ "NullAttachedRecord", with(book(), [](BookSetup& s) { s.attached = false; }), false, false, 0, true,
				without_record },
			{ "NullAttachedRecordValueOne", with(book(), [](BookSetup& s) { s.attached = false; }), false, false, 1, false,
				without_record },
			{ "NullAttachedRecordFlagBit04", with(book(book_read | 0x04), [](BookSetup& s) { s.attached = false; }), false,
				false, 0, false, without_record },
		};
	}

	// Joins the kinds into one string, so that a single comparison covers order and count and a
	// mismatch prints readable names.
	std::string kinds(const std::vector<BookCall>& calls)
	{
		std::string text;
		for (const auto& call : calls) {
			text += (text.empty() ? "" : " ") + to_string(call.kind);
		}
		return text;
	}

	std::string kinds(const std::vector<K>& calls)
	{
		std::string text;
		for (const auto kind : calls) {
			text += (text.empty() ? "" : " ") + to_string(kind);
		}
		return text;
	}

	class ReadBooks : public testing::TestWithParam<BookCase>
	{
	protected:
		void SetUp() override
		{
			ASSERT_NE(tweaks::installed_plugin(), nullptr);
			tweak_game().reset();
		}
	};

	TEST_P(ReadBooks, PickUpFollowsTheExemptionsAndEveryPathCleansUp)
	{
		const auto& c = GetParam();
		auto& game = tweak_game();

		// Each case runs with both game answers. The same bool also varies the flag and the value
		// passed in, so a forwarded argument cannot match by being constant.
		for (const bool gameAnswer : { false, true }) {
			SCOPED_TRACE(gameAnswer ? "game picks up: true" : "game picks up: false");
			// SetUp resets only once per test, but the second round needs empty call records too.
			game.reset();
			game.exemptAnswer = c.exemptAnswer;
			game.valueAnswer = c.valueAnswer;
			game.pickUpResult = gameAnswer;

			// Built anew each round, so the reference count starts from the setup's value. It
			// exists for the null-reference case as well, because the checks at the end read it.
			const auto scene = make_book_reference(c.setup);
			void* const reference = c.nullReference ? nullptr : &scene->reference;
			alignas(16) std::uint8_t picker[32]{};
			// 0x8000'0001 has the top bit of the 32 bits set, so a narrowed value would show.
			const std::uint32_t value = gameAnswer ? 0x8000'0001u : 7u;

			const bool result = pick_up_through_table(picker, reference, value, gameAnswer);

			// A skipped pick-up still reports true to the caller. In the round where the game
			// would answer false, that true can only come from the plugin.
			if (c.skipped) {
				EXPECT_TRUE(result);
				EXPECT_TRUE(game.pickUpCalls.empty());
			} else {
				EXPECT_EQ(result, gameAnswer);
				ASSERT_EQ(game.pickUpCalls.size(), 1u);
				EXPECT_EQ(game.pickUpCalls[0].picker, picker);
				EXPECT_EQ(game.pickUpCalls[0].reference, reference);
				EXPECT_EQ(game.pickUpCalls[0].value, value);
				EXPECT_EQ(game.pickUpCalls[0].flag, gameAnswer);
			}

			// Fatal on mismatch, because the loop below checks only the calls that were recorded
			// and would pass over a missing one.
			ASSERT_EQ(kinds(game.bookCalls), kinds(c.calls));
			for (const auto& call : game.bookCalls) {
				SCOPED_TRACE(to_string(call.kind));
				switch (call.kind) {
				case K::exemptQuery:
					EXPECT_EQ(call.argument, &scene->attached);
					// The query must run before the lock is taken; the value query and the release
					// must likewise run with no lock held.
					EXPECT_EQ(call.locksHeld, 0);
					break;
				case K::lock:
				case K::unlock:
					EXPECT_EQ(call.argument, &scene->attached.lock);
					break;
				case K::valueQuery:
					EXPECT_EQ(call.argument, &scene->reference);
					EXPECT_EQ(call.locksHeld, 0);
					break;
				case K::release:
					// The counted pointer was taken (count raised by one) and is dropped last.
					EXPECT_EQ(call.argument, &scene->base);
					EXPECT_EQ(call.refcount, c.setup.refcount + 1);
					EXPECT_EQ(call.locksHeld, 0);
					break;
				}
			}
			// Holds for early exits too: whatever was locked is unlocked, and the count is back
			// where it began. From a count of 5, the release would see 6 and leave 5.
			EXPECT_EQ(game.locksHeld, 0);
			EXPECT_EQ(scene->attached.lock.depth, 0);
			EXPECT_EQ(scene->base.refcount, c.setup.refcount);
		}
	}

	// The case name becomes part of the test name, so names must be unique and made of letters,
	// digits or underscores.
	INSTANTIATE_TEST_SUITE_P(Cases, ReadBooks, testing::ValuesIn(book_cases()),
		[](const testing::TestParamInfo<BookCase>& info) { return std::string(info.param.name); });

	TEST(ReadBookSlot, SlotHoldsThePluginAndNoThunkIsUsed)
	{
		const auto plugin = tweaks::installed_plugin();
		ASSERT_NE(plugin, nullptr);
		const auto slot = player_table_slot(Game::PickUp::slot);
		// A table slot holds a full 64-bit pointer, so it can name the replacement directly,
		// unlike a call with its 32-bit displacement.
		EXPECT_NE(slot, original_pick_up());
		EXPECT_TRUE(tweaks::inside_module(plugin->module(), slot));
	}
}
