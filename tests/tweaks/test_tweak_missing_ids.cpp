// An ID missing from the Address Library ends the game with the fatal report, at the
// moment the tweak first needs it: tables and call sites while installing, game
// functions on the first call that reaches them. What ran before stays done. A game
// function whose entry leads into data ends it the same way, with its own report.

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "GameIds.h"
#include "Scenario.h"
#include "TweakGame.h"
#include "TweakTesting.h"

using namespace vh::test;
using namespace vh::test::game;

namespace
{
	void step(const char* name)
	{
		std::printf("%s\n", name);
		std::fflush(stdout);
	}

	// Starts the plugin with one ID left out of the Address Library, then pays a fine,
	// picks up something that is not a book and picks up a read book, saying after each
	// step that it came back.
	void run_tweaks(std::vector<AddressEntry> entries);

	VH_SCENARIO(tweak_missing_id)
	{
		const auto missing = std::stoull(argument);
		auto entries = game_entries();
		std::erase_if(entries, [&](const AddressEntry& entry) { return entry.id == missing; });
		run_tweaks(std::move(entries));
	}

	// The same, with one game function's entry leading into the player's table (data)
	// instead of code.
	VH_SCENARIO(tweak_function_in_data)
	{
		const auto id = std::stoull(argument);
		const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
		auto entries = game_entries();
		for (auto& entry : entries) {
			if (entry.id == id) {
				entry.offset = reinterpret_cast<std::uintptr_t>(player_table()) - base;
			}
		}
		run_tweaks(std::move(entries));
	}

	void run_tweaks(std::vector<AddressEntry> entries)
	{
		HostOptions options;
		options.base_ini = "[Fixes]\r\nbCacheEditorIDs = false\r\n";
		options.address_library_bytes = write_v2(entries);
		StandInHost host(std::move(options));
		if (!host.load()) {
			step("load failed");
			return;
		}
		host.post_load();
		step("installed");

		int payer = 0;
		pay_fine_through_table(&payer, 1, true, false);
		step("paid");

		auto notABook = make_book_reference({});
		notABook->base.formType = 0x22;
		pick_up_through_table(&payer, &notABook->reference, 0, false);
		step("nonbook");

		const auto readBook = make_book_reference({});
		pick_up_through_table(&payer, &readBook->reference, 0, false);
		step("readbook");
	}

	std::string last_line(const std::string& output)
	{
		std::string last;
		std::size_t begin = 0;
		while (begin < output.size()) {
			auto end = output.find('\n', begin);
			if (end == std::string::npos) {
				end = output.size();
			}
			auto line = output.substr(begin, end - begin);
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			if (!line.empty()) {
				last = line;
			}
			begin = end + 1;
		}
		return last;
	}

	struct MissingCase
	{
		std::uint64_t id;
		const char* lastStep;          // the last step that came back ("" for none)
		std::size_t installLines;      // tweak lines logged before the end
	};

	class MissingId : public testing::TestWithParam<MissingCase>
	{
	protected:
		// The Address Library's shared mapping outlives a child while this process holds
		// it, so children with a different library must not follow a load in this process.
		void SetUp() override
		{
			if (tweaks::installed_in_this_process()) {
				GTEST_SKIP() << "the plugin is already loaded in this process";
			}
		}
	};

	TEST_P(MissingId, EndsTheGameWhenFirstNeeded)
	{
		const auto& c = GetParam();
		const auto child = run_scenario("tweak_missing_id", std::to_wstring(c.id));
		EXPECT_EQ(child.exit_code, 1u) << child.output;

		EXPECT_EQ(last_line(child.output), c.lastStep) << child.output;

		ASSERT_EQ(child.boxes.size(), 1u);
		const std::wstring message = L"Failed to find offset for Address Library ID!\nInvalid ID: " + std::to_wstring(c.id) +
			L"\nGame Version: 1.15.216.0";
		const auto& text = child.boxes[0].text;
		EXPECT_TRUE(text.size() >= message.size() && text.compare(text.size() - message.size(), message.size(), message) == 0)
			<< std::string(text.begin(), text.end());

		const auto messages = tweaks::info_messages(child.log);
		const auto tweaks_line = std::find(messages.begin(), messages.end(), "[TWEAKS]");
		ASSERT_NE(tweaks_line, messages.end());
		EXPECT_EQ(static_cast<std::size_t>(messages.end() - tweaks_line - 1), c.installLines);
	}

	struct NotCodeCase
	{
		std::uint64_t id;
		const char* lastStep;
	};

	class FunctionInData : public MissingId
	{
	};

	// A game function whose entry leads into data ends the game when it is first needed,
	// with a report that names the ID, before anything calls into that data.
	TEST_F(FunctionInData, EndsTheGameNamingTheIdInsteadOfCallingIt)
	{
		for (const auto& c : { NotCodeCase{ 63482, "installed" }, NotCodeCase{ 38742, "paid" }, NotCodeCase{ 45044, "nonbook" } }) {
			const auto child = run_scenario("tweak_function_in_data", std::to_wstring(c.id));
			EXPECT_EQ(child.exit_code, 1u) << child.output;
			EXPECT_EQ(last_line(child.output), c.lastStep) << child.output;
			ASSERT_EQ(child.boxes.size(), 1u) << c.id;
			const auto offset = reinterpret_cast<std::uintptr_t>(player_table()) -
				reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
			const auto expected = fmt::format("Address Library ID {} does not lead to game code!\nOffset: 0x{:X}\nThe Address "
											  "Library file does not match this game version: install the one made for it.",
				c.id, offset);
			const std::string text(child.boxes[0].text.begin(), child.boxes[0].text.end());
			EXPECT_TRUE(text.starts_with("REL/Relocation.cpp(")) << text;
			EXPECT_TRUE(text.ends_with(expected)) << text;
			const auto critical = "[C] Address Library ID " + std::to_string(c.id) + " does not lead to game code!";
			EXPECT_NE(std::find_if(child.log.begin(), child.log.end(),
						  [&](const std::string& line) { return line.find(critical) != std::string::npos; }),
				child.log.end());
		}
	}

	INSTANTIATE_TEST_SUITE_P(Ids, MissingId,
		testing::Values(MissingCase{ 452447, "", 0 }, MissingCase{ 66511, "", 0 }, MissingCase{ 117940, "", 0 },
			// The tweaks' places are all resolved before any of them is written: a missing one
			// ends the game with no tweak in.
			MissingCase{ 102774, "", 0 }, MissingCase{ 74695, "", 0 }, MissingCase{ 63482, "installed", 4 },
			MissingCase{ 38742, "paid", 4 }, MissingCase{ 45044, "nonbook", 4 }, MissingCase{ 123862, "nonbook", 4 },
			MissingCase{ 36021, "nonbook", 4 }, MissingCase{ 64271, "nonbook", 4 }),
		[](const testing::TestParamInfo<MissingCase>& info) { return std::to_string(info.param.id); });
}
