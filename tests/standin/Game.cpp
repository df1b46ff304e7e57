// The stand-in game. This program is the game as far as the plugin can tell: it carries
// the game's version resource, and every table, function and call site the plugin
// touches is defined in this folder and registered under its Address Library ID
// (GameIds.h), from which each test's Address Library file is written.
namespace vh::test
{
}
