import { memo } from "react";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { normalizeEmphasis } from "../../chat/emphasis";

const remarkPlugins = [remarkGfm];

/** An answer rendered as GitHub-flavoured Markdown; renders again only when its content changes. */
export const MarkdownMessage = memo(function MarkdownMessage({ content }: { content: string }) {
  return (
    <div className="ai-markdown">
      <Markdown remarkPlugins={remarkPlugins}>{normalizeEmphasis(content)}</Markdown>
    </div>
  );
});
