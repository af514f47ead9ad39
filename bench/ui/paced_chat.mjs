// A chat-completions endpoint on loopback that streams one long Markdown answer at a steady rate,
// for the streaming benchmark: the test endpoint (build/fake-openai) paces only its short default
// answer. Speaks the OpenAI streaming form: a role-only first delta, one content delta per token,
// a finish chunk, then "data: [DONE]". Token i is due at start + i × interval, so the mean rate
// holds even when a timer fires late.
import { createServer } from "node:http";

/** A long answer with the Markdown a real one carries: headings, lists, emphasis, code, tables. */
function answerTokens(count) {
  const blocks = [
    "## Summary of the section\n\n",
    "The authors record **hot loops** as *traces* and compile each trace into machine code [1]. ",
    "A trace guards every assumption it makes, so a failed `guard` exits to the interpreter [2].\n\n",
    "- Type-specialised traces avoid boxing of numbers [3].\n- Nested trace trees handle inner loops [1].\n\n",
    "| measure | value |\n|---|---|\n| speed-up | 10x [2] |\n| trace size | small |\n\n",
    "> Traces that are rarely taken are **not** compiled, which keeps the cost low.\n\n",
    "```js\nfor (let i = 0; i < n; i++) sum += a[i];\n```\n\n",
  ];
  const tokens = [];
  for (let b = 0; tokens.length < count; b++) {
    for (const piece of blocks[b % blocks.length].split(/(?<= )/)) {
      if (tokens.length === count) break;
      tokens.push(piece);
    }
  }
  return tokens;
}

const chunk = (delta, finish = null) =>
  `data: ${JSON.stringify({ object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

/** Starts the endpoint; `url` is its base URL, `stop` ends it. */
export async function startPacedChat({ tokens, tokensPerSecond }) {
  const interval = 1000 / tokensPerSecond;
  const pieces = answerTokens(tokens);
  const server = createServer((request, response) => {
    request.resume();
    if (request.method !== "POST" || !request.url.endsWith("/chat/completions")) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    response.write(chunk({ role: "assistant", content: "" }));
    const start = performance.now();
    let sent = 0;
    const pump = () => {
      const due = Math.min(pieces.length, Math.floor((performance.now() - start) / interval) + 1);
      let batch = "";
      for (; sent < due; sent++) batch += chunk({ content: pieces[sent] });
      if (batch) response.write(batch);
      if (sent < pieces.length) {
        setTimeout(pump, Math.max(0, start + sent * interval - performance.now()));
        return;
      }
      response.end(chunk({}, "stop") + "data: [DONE]\n\n");
    };
    pump();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}
