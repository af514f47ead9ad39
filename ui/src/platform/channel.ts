// A per-call message channel. It is passed among a command's arguments, where its JSON form is
// {"__channel": <id>}; the messages the command sends on it reach `onmessage` one at a time, in
// the order sent, before the call's own answer.

let lastChannelId = 0;

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = ++lastChannelId;
    this.onmessage = onmessage;
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}
