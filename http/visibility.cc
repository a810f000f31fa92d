// Visibility is decided once per key and result; the renderers show exactly
// the parts it marks. A removed value shows nothing to anyone, whatever the
// grants: the operator's removal outranks every feed.
#include "http/visibility.h"

#include "common/vocab.h"

visibility compute_visibility(const api_key& key, const havrel_result& result,
                              int unmarked_tlp) {
  visibility v{};
  if (result.flags & HAVREL_HIT_REMOVED) return v;
  v.context = key.context ? 1 : 0;
  if (result.record_flags & 1u) {
    int level = tlp_level(result.tlp);
    if (level < 0) level = unmarked_tlp;
    if (level <= key.max_tlp) {
      v.threat = 1;
      if (result.confidence > v.shown_confidence) {
        v.shown_confidence = result.confidence;
      }
    }
  }
  if ((result.record_flags & 2u) && key.restricted) {
    v.restricted = 1;
    if (result.restricted_confidence > v.shown_confidence) {
      v.shown_confidence = result.restricted_confidence;
    }
  }
  if (key.context && (result.flags & HAVREL_HIT_OVERLAY) &&
      (result.overlay_confidence != 0 || result.overlay_categories != 0)) {
    v.overlay = 1;
    if (result.overlay_confidence > v.shown_confidence) {
      v.shown_confidence = result.overlay_confidence;
    }
  }
  v.any = v.threat || v.restricted || v.overlay;
  return v;
}
