// Whether the transcript follows a growing answer: it does while the reader is at its end, stops
// when the reader scrolls up from where the panel last put it, and starts again at the end.

/** How far from the end still counts as at the end (fractional scroll positions round). */
const END_SLACK_PX = 4;

export interface ScrollView {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

/** After a scroll of the transcript: whether it follows the stream from now on. `pinnedTop` is
 *  where the panel last scrolled it to; content that grew since then moves no scroll position,
 *  so only a scroll above it is the reader's. */
export function followsAfterScroll(view: ScrollView, pinnedTop: number, following: boolean): boolean {
  if (view.scrollHeight - view.scrollTop - view.clientHeight <= END_SLACK_PX) return true;
  return following && view.scrollTop >= pinnedTop;
}
