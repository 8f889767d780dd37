#pragma once
// Sounds that the file format stores as embedded WAV: slide transition
// sounds (p:snd), animation sounds (p:sndTgt) and a:wavAudioFile. The element
// says WAV, so such a medium keeps its bytes and its name.
#include <string>
#include <unordered_set>
#include <vector>

#include "compress/records.hpp"

namespace tevlo::compress {

// The ASCII-lowercased paths of the media that such an element of any XML
// part names through its part's relationships. Never fails.
std::unordered_set<std::string> media_named_as_wav_sounds(const PackageParts& parts);

}  // namespace tevlo::compress
