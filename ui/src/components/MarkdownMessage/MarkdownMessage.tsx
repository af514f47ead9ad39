import { memo } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { normalizeEmphasis } from "../../chat/emphasis";

const remarkPlugins = [remarkGfm];

// An answer's image would be fetched from wherever its URL points, carrying the reader's text out
// in the URL: it shows as its alt text instead, and nothing is requested.
const components: Components = { img: ({ alt }) => alt ?? null };

/** An answer rendered as GitHub-flavoured Markdown; renders again only when its content changes. */
export const MarkdownMessage = memo(function MarkdownMessage({ content }: { content: string }) {
  return (
    <div className="ai-markdown">
      <Markdown remarkPlugins={remarkPlugins} components={components}>
        {normalizeEmphasis(content)}
      </Markdown>
    </div>
  );
});
