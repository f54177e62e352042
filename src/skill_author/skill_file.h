// The skill file of an approved proposal: one YAML document named
// "<name>-<version>.yaml" in the skills directory.
//
// The document is a block mapping of the manifest's five fields in order,
// keys plain at column 0. A text holding a line feed is asked for as a
// literal block (|-, | or |+, with an indentation digit when it starts with
// a blank or a line feed; libyaml falls back to double quotes when a block
// cannot carry it); a text that would read back as another type (empty,
// null, boolean, integer, float, a signed digit run starting with 0) is
// single-quoted; any other text takes the emitter's choice (plain, else
// single, else double quotes). No line folding; non-ASCII written as itself.
// The allowlist's "- " items sit at column 0; an empty list is [].
//
// Writing refuses file names holding "/", "\", ".." or a NUL, creates the
// directory and its ancestors, refuses a taken path (SkillExists), and
// creates the file exclusively, so a concurrent writer of the same name or a
// link at the path gives SkillExists instead of overwriting; a file whose
// write fails is removed again.
#pragma once

#include <filesystem>
#include <string>

#include "skill_author/proposals.h"

namespace kestrune::skill_author {

// `dir` + "/" (unless empty or ending in "/") + "<name>-<version>.yaml".
// Checks nothing.
std::filesystem::path skill_file_path(const std::filesystem::path& dir, const SkillManifest& manifest);

// The document's text. Throws SkillAuthorError YamlRender.
std::string render_skill_yaml(const SkillManifest& manifest);

// Blocking. Throws SkillAuthorError: Other ("refusing unsafe skill filename:
// <quoted>", "mkdir <dir>: <os text>", "write <path>: <os text>"),
// SkillExists or YamlRender.
void write_skill_file(const std::filesystem::path& path, const SkillManifest& manifest);

}  // namespace kestrune::skill_author
