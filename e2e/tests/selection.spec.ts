// The selection to ask about: taken from a page's text layer when the mouse button is released
// there, kept while the reader types and sends a question or clicks the toolbar, the outline or a
// dialog, and cleared by a click in the viewer that leaves nothing selected.
import { expect, test } from "@playwright/test";
import { CallWatch } from "../support/calls";
import { answerDone, indexNow, questionInput } from "../support/chat";
import { openPdf, openReader, pageView, textLayer, useReader, waitForRender } from "../support/reader";

const session = useReader({ assistant: { chatModel: "echo" } });

test("a question typed after selecting text goes with the selection; a click on empty viewer space clears it", async ({
  page,
}) => {
  const watch = await CallWatch.attach(page);
  await openReader(page, session.reader);
  await openPdf(page, "nested_outline.pdf", 9);
  await waitForRender(page, 1);
  const askButton = page.getByRole("button", { name: "Ask about this selection" });
  await textLayer(page, 1).getByText("Content for Introduction").click({ clickCount: 3 });
  const selected = await page.evaluate(() => document.getSelection()!.toString());
  expect(selected).toContain("Content for Introduction");
  await expect(askButton).toBeVisible();

  // A click into the input, typing, Enter and the indexing dialogs leave the selection as it is.
  await questionInput(page).click();
  await questionInput(page).pressSequentially("What does this say?");
  await expect(askButton).toBeVisible();
  const asked = watch.next("ask");
  await questionInput(page).press("Enter");
  await indexNow(page);
  expect((await asked).args).toMatchObject({ question: "What does this say?", selectionText: selected });
  await answerDone(page);
  await expect(askButton).toBeVisible();

  // So do clicks in the toolbar and the outline.
  await page.locator(".toolbar-brand").click();
  await page.locator(".outline-entry", { hasText: "1. Introduction" }).click();
  await expect(askButton).toBeVisible();

  // A click in the column's margin beside page 1 selects nothing: the selection is gone.
  const view = (await pageView(page, 1).boundingBox())!;
  await page.mouse.click(view.x - 8, view.y + 100);
  await expect(askButton).toHaveCount(0);
});
