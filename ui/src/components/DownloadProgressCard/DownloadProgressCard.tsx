import type { DownloadProgress } from "../../records/records";
import { downloadCardValues } from "../../settings/downloadCard";
import { ProgressDialog } from "../ProgressDialog/ProgressDialog";

/** Above the settings dialog while its download runs. Close only hides the card. */
export function DownloadProgressCard({ progress, onClose }: { progress: DownloadProgress | null; onClose: () => void }) {
  const { percent, text } = downloadCardValues(progress);
  return (
    <ProgressDialog
      title="Downloading model..."
      percent={percent}
      label={text}
      action="Close"
      onClose={onClose}
      layer={200}
    />
  );
}
