// Process-wide constants read by several subsystems; built by static initialisation.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// Regex fragments that decide whether an FQDN label is a regex label and whether a childless
// trie node absorbs the labels left of it.
inline const std::string strStarReg = ".+?";
inline const std::string strCaretReg = "[^.]+";

// Engine application ids whose flows end inspection as soon as they are seen.
inline const std::set<int32_t> monitoredApps = {37, 174, 176, 182};
