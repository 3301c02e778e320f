// Screen states the page is brought into by the screenshots and by the accessibility test alike.

// The task tree from the stand-in with a submitted task and the detail dialog of one task.
export async function treeWithDetail(page) {
  await page.waitForSelector('#tree-box .tree-root');
  await page.fill('#new-task-text', '整理本周发布说明');
  await page.click('#run-task');
  await page.waitForSelector('#new-task-result .result-card');
  await page.click('#tree-box .trow:has-text("修复测试")');
  await page.waitForSelector('#detail-box .detail-tree');
}
