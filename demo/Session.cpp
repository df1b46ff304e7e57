#include "Session.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "FormTables.h"
#include "Host.h"
#include "NamedForms.h"
#include "Scenario.h"
#include "TweakGame.h"

namespace demo
{
	namespace
	{
		namespace game = vh::test::game;

		void report(std::string_view key, std::string_view value)
		{
			fmt::print("{}\t{}\n", key, value);
		}

		std::string yes_no(bool value)
		{
			return value ? "true" : "false";
		}

		// A form of the first hooked class gets its editor ID through slot 78, as the game
		// does while it loads the form; then the game asks for it through slot 77.
		void editor_id(vh::test::StandInHost& host)
		{
			constexpr auto cutter = vh::test::demo_forms[0];
			constexpr std::uint32_t formID = cutter.formID;
			vh::test::StandInForm form(formID);
			vh::test::form_tables::call_set(0, &form, cutter.editorID);
			const char* answer = vh::test::form_tables::call_get(0, &form);
			report("editor_id", fmt::format("\"{}\"", answer ? answer : "(null)"));

			using Export = const char*(std::uint32_t);
			const auto lookup =
				reinterpret_cast<Export*>(reinterpret_cast<void*>(::GetProcAddress(host.module(), "GetFormEditorID")));
			if (lookup != nullptr) {
				const char* exported = lookup(formID);
				report("exported_editor_id", fmt::format("\"{}\"", exported ? exported : "(null)"));
			}
			// And the other way round: the form by its editor ID.
			using ByName = std::uint32_t(const char*);
			const auto by_name =
				reinterpret_cast<ByName*>(reinterpret_cast<void*>(::GetProcAddress(host.module(), "GetFormIDByEditorID")));
			if (by_name != nullptr) {
				report("exported_form_id", fmt::format("0x{:08X}", by_name(cutter.editorID)));
			}
		}

		// The player pays a fine by each of the game's three routes, asking to go to jail,
		// while the game's query says jail is not allowed.
		void pay_fine()
		{
			auto& state = game::tweak_game();
			state.reset();
			state.mayGoToJail = false;
			struct Payer
			{
				std::uint8_t bytes[0x100]{};
			} payer;
			game::pay_fine_through_table(&payer, 250, true, false);
			game::pay_fine_by_call(&payer, 250, true, false);
			game::pay_fine_by_jump(&payer, 250, true, false);

			const std::lock_guard guard(state.mutex);
			std::vector<std::string> flags;
			for (const auto& call : state.fineCalls) {
				flags.push_back(yes_no(call.goToJail));
			}
			const bool same = flags.size() == 3 && flags[0] == flags[1] && flags[1] == flags[2];
			report("go_to_jail", same ? fmt::format("{} (all 3 routes)", flags[0])
									  : fmt::format("{} (table, call, jump)", fmt::join(flags, " ")));
		}

		// The grab routine asks the steal check, which says false: grabbing would steal.
		void grab()
		{
			auto& state = game::tweak_game();
			state.reset();
			state.stealCheckResult = false;
			report("grab", yes_no(game::grab(1, 2, 3, 4)));
		}

		// The player picks up a book already read, then a read book that is exempt.
		void pick_up_books()
		{
			auto& state = game::tweak_game();
			const auto picked_up = [&state](const game::BookSetup& setup) {
				state.reset();
				auto scene = game::make_book_reference(setup);
				struct Picker
				{
					std::uint8_t bytes[0x100]{};
				} picker;
				game::pick_up_through_table(&picker, &scene->reference, 1, false);
				const std::lock_guard guard(state.mutex);
				return !state.pickUpCalls.empty();
			};
			const bool read = picked_up({});
			game::BookSetup exempt;
			exempt.bookFlags = game::book_read | 0x04;
			const bool exempt_read = picked_up(exempt);
			report("book", fmt::format("{} / {}", read ? "picked up" : "left in place",
							   exempt_read ? "picked up" : "left in place"));
		}

		// The docking sequence applies its image-space modifier form 20812 (0x514C).
		void dock()
		{
			auto& state = game::tweak_game();
			state.reset();
			const auto modifier = game::make_form(20812);
			const auto result = game::apply_docking_modifier(modifier.get());
			const std::lock_guard guard(state.mutex);
			if (state.modifierCalls.empty()) {
				report("docking", result == 0 ? "none" : fmt::format("none (result {:#x})", result));
			} else {
				report("docking", fmt::format("{:08X}", static_cast<const game::Form*>(state.modifierCalls.back())->formID));
			}
		}
	}

	void play_session(const std::wstring& game_dir)
	{
		vh::test::HostOptions options;
		options.game_dir = game_dir;
		vh::test::StandInHost host(options);
		if (!host.load()) {
			report("load", "failed");
			return;
		}
		host.post_load();
		report("load", "ok");

		editor_id(host);
		pay_fine();
		grab();
		pick_up_books();
		dock();
		std::fflush(stdout);
	}

	std::string seen_by_player(std::string_view report_key, std::string_view value)
	{
		if (report_key == "editor_id") {
			// The game keeps what slot 78 was given only while the cache holds it.
			return value == "\"VH_DemoCutter\"" ? "kept" : "lost";
		}
		if (report_key == "go_to_jail") {
			if (value == "true (all 3 routes)") {
				return "yes";
			}
			if (value == "false (all 3 routes)") {
				return "no";
			}
			return {};
		}
		if (report_key == "grab") {
			// What the grab routine gets from the steal check: false is a theft.
			if (value == "false") {
				return "yes";
			}
			if (value == "true") {
				return "no";
			}
			return {};
		}
		if (report_key == "book") {
			if (value.starts_with("picked up /")) {
				return "picked up";
			}
			if (value.starts_with("left in place /")) {
				return "left";
			}
			return {};
		}
		if (report_key == "docking") {
			if (value.starts_with("none")) {
				return "not shown";
			}
			return value.empty() || value.starts_with("(") ? std::string() : std::string("shown");
		}
		return {};
	}

	std::string detail_words(std::string_view report_key, std::string_view value)
	{
		if (report_key == "go_to_jail") {
			if (value == "true (all 3 routes)") {
				return "jail, on all 3 routes";
			}
			if (value == "false (all 3 routes)") {
				return "no jail, on all 3 routes";
			}
		}
		if (report_key == "grab") {
			// The steal check answers whether the grab is allowed: false is a theft.
			if (value == "false") {
				return "the steal check says: a theft";
			}
			if (value == "true") {
				return "the steal check says: no theft";
			}
		}
		return std::string(value);
	}

	std::map<std::string, std::string> parse_report(std::string_view output)
	{
		std::map<std::string, std::string> values;
		for (const auto& line : vh::test::text_lines(output)) {
			if (const auto tab = line.find('\t'); tab != std::string::npos) {
				values[line.substr(0, tab)] = line.substr(tab + 1);
			}
		}
		return values;
	}
}

VH_SCENARIO(session)
{
	demo::play_session(argument);
}
