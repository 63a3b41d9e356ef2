// Process-wide constants read by several subsystems; built by static initialisation.
#pragma once

#include <string>

// Regex fragments that decide whether an FQDN label is a regex label and whether a childless
// trie node absorbs the labels left of it.
inline const std::string strStarReg = ".+?";
inline const std::string strCaretReg = "[^.]+";
