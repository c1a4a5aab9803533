import { fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { MemoryRouter } from 'react-router';
import { IntlProvider } from 'use-intl';
import { describe, expect, it } from 'vitest';
import en from '../i18n/messages/en.json';
import { MarkdownContent, type Citation } from './markdown/MarkdownContent';
import { citationSnippet, plainMarkdownText, stripQuotedMarkers } from './markdown/markdownText';
import { addTag, normalizeTag, TagsInput } from './TagsInput';

function renderWith(node: React.ReactNode) {
  return render(
    <IntlProvider locale="en" messages={en}>
      <MemoryRouter>{node}</MemoryRouter>
    </IntlProvider>,
  );
}

const citations: Citation[] = [1, 2, 3].map((number) => ({
  number,
  title: `Source ${number}`,
  snippet: `**Snippet** ${number} ${'x'.repeat(300)}`,
  href: number === 2 ? '/notes/n2' : null,
}));

describe('markdown text', () => {
  it.each([
    ['[QUOTED_CONTENT_START from=a]\n  body\n[QUOTED_CONTENT_END]\n\nafter', 'bodyafter'],
    ['a[QUOTED_CONTENT_END]b', 'ab'],
    ['plain', 'plain'],
  ])('quoted markers out of %j', (text, expected) => {
    expect(stripQuotedMarkers(text)).toBe(expected);
  });

  it.each([
    ['```json\n{"a": 1}\n```', '{"a": 1}'],
    ['```\nline one\nline two\n```', 'line one\nline two'],
    ['Use `code`, **bold** and __strong__\n> quoted\n>not', 'Use code, bold and strong\nquoted\n>not'],
    ['```js\na\n```\ntail', '```js\na\n```\ntail'],
  ])('plain reading of %j', (text, expected) => {
    expect(plainMarkdownText(text)).toBe(expected);
  });

  it('cuts a citation snippet to 240 characters', () => {
    expect(citationSnippet(`**a** ${'b'.repeat(400)}`)).toHaveLength(240);
    expect(citationSnippet(null)).toBe('');
  });
});

describe('MarkdownContent', () => {
  it.each([
    ['text', '# Title **x**', '# Title **x**'],
    ['plain', '```json\n{"a": 1}\n```', '{"a": 1}'],
  ])('mode %s shows %j as text', (mode, text, shown) => {
    const { container } = renderWith(<MarkdownContent mode={mode as 'text'} text={text} />);
    expect(container.textContent).toBe(shown);
    expect(container.querySelector('h1')).toBeNull();
  });

  it('renders GitHub markdown: headings, tables, task lists, strikethrough', () => {
    const { container } = renderWith(<MarkdownContent text={'# Title\n\n| a |\n|---|\n| 1 |\n\n- [x] done\n\n~~gone~~'} />);
    expect(container.querySelector('h1')?.textContent).toBe('Title');
    expect(container.querySelector('td')?.textContent).toBe('1');
    expect(container.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(container.querySelector('del')?.textContent).toBe('gone');
  });

  it.each([
    ['a &amp; b &copy; &#35; \\*x\\* `c`  &lt;b&gt;\n &amp;', '<p>a &amp; b © # *x* <code>c</code>  &lt;b&gt;\n &amp;</p>'],
    ['<div>\nblock\n</div>\n\ntext <b onclick="x()">bold</b>', '<p>text bold</p>'],
    ['3. x\n4. y', '<ol start="3"><li>x</li>\n<li>y</li></ol>'],
    ['- a\n  - b', '<ul><li>a\n<ul><li>b</li></ul></li></ul>'],
    ['- [ ] a\n\n- [x] b', '<ul><li class="task-list-item"><p><input disabled="" readonly="" type="checkbox"> a</p></li>\n<li class="task-list-item"><p><input disabled="" readonly="" type="checkbox" checked=""> b</p></li></ul>'],
    ['| a | b |\n|:-|-:|\n| 1 | 2 |', '<table><thead><tr><th style="text-align: left;">a</th><th style="text-align: right;">b</th></tr></thead><tbody><tr><td style="text-align: left;">1</td><td style="text-align: right;">2</td></tr></tbody></table>'],
    ['```js title\nif (a < b) {}\n```', '<pre><code class="language-js">if (a &lt; b) {}\n</code></pre>'],
    ['line  \nbreak `&amp;` ~~x~~ **b** _i_', '<p>line<br>break <code>&amp;amp;</code> <del>x</del> <strong>b</strong> <em>i</em></p>'],
  ])('renders %j as %j', (text, html) => {
    const { getByTestId } = renderWith(<MarkdownContent text={text} />);
    expect(getByTestId('markdown-content').innerHTML).toBe(html);
  });

  it.each([
    ['<script>alert(1)</script>text', 'script'],
    ['<img src=x onerror=alert(1)>', 'onerror'],
    ['[x](javascript:alert(1))', 'javascript:'],
    ['<b onclick="x()">b</b>', 'onclick'],
  ])('%j renders nothing unsafe (%s)', (text, banned) => {
    const { container } = renderWith(<MarkdownContent text={text} />);
    expect(container.innerHTML.toLowerCase()).not.toContain(banned);
  });

  it('opens web links in a new window without a referrer and keeps app paths in the app', () => {
    renderWith(<MarkdownContent text={'[web](https://example.org) [app](/notes/n1) [mail](mailto:a@b.c)'} />);
    const web = screen.getByRole('link', { name: 'web' });
    expect(web).toHaveAttribute('target', '_blank');
    expect(web.getAttribute('rel')).toContain('noreferrer');
    expect(screen.getByRole('link', { name: 'app' })).toHaveAttribute('href', '/notes/n1');
    expect(screen.getByRole('link', { name: 'mail' })).toHaveAttribute('href', 'mailto:a@b.c');
  });

  it('shows images from other addresses as links with their alt text', () => {
    const { container } = renderWith(<MarkdownContent text={'![Chart](https://tracker.example/p.png) ![](data:image/png;base64,AAAA)'} />);
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByRole('link', { name: 'Chart' })).toHaveAttribute('href', 'https://tracker.example/p.png');
  });

  it.each([
    ['[2] is cited', ['[2]'], '[2] is cited'],
    ['[12] is not a citation', [], '[12] is not a citation'],
    ['`[2]` in code, and [2]', ['[2]'], '[2] in code, and [2]'],
    ['[see [2]](https://example.org)', [], 'see [2]'],
    ['```\n[1]\n```\nthen [3][1]', ['[3]', '[1]'], '[1]\n\nthen [3][1]'],
  ])('%j has the markers %j', (text, markers, shown) => {
    const { container } = renderWith(<MarkdownContent text={text} citations={citations} />);
    expect(screen.queryAllByRole('button').map((button) => button.textContent)).toEqual(markers);
    expect(container.textContent?.replace(/\s*$/, '')).toBe(shown);
  });

  it('a marker opens its pop-over with the title, the cleaned snippet and the link', async () => {
    renderWith(<MarkdownContent text="Cited [2]." citations={citations} />);
    await userEvent.click(screen.getByRole('button', { name: '[2] Source 2' }));
    const popover = screen.getByRole('dialog', { name: 'Source 2' });
    expect(within(popover).getByText(/^Snippet 2 x+$/).textContent).toHaveLength(240);
    expect(within(popover).getByRole('link', { name: 'Open source' })).toHaveAttribute('href', '/notes/n2');
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('tag field', () => {
  it.each([
    ['#Garden', [], 'garden'],
    ['  Roses ', [], 'roses'],
    ['##x', [], '#x'],
    ['garden', ['garden'], null],
    ['   ', [], null],
    ['#', [], null],
    ['new', Array.from({ length: 10 }, (_, i) => `t${i}`), null],
  ])('adding %j to %j adds %j', (typed, tags, added) => {
    const next = addTag(tags, typed);
    if (added === null) expect(next).toBe(tags);
    else expect(next).toEqual([...tags, added]);
    expect(normalizeTag('#Tag')).toBe('tag');
  });

  function Field({ initial }: { initial: string[] }) {
    const [tags, setTags] = useState(initial);
    return <TagsInput tags={tags} onChange={setTags} />;
  }

  it('adds with Enter and ",", removes with Backspace, and is full at ten', async () => {
    renderWith(<Field initial={Array.from({ length: 8 }, (_, i) => `t${i}`)} />);
    const input = screen.getByRole('textbox', { name: 'Tags input' });
    await userEvent.type(input, '#Deep{Enter}deep,');
    expect(screen.getByText('#deep')).toBeInTheDocument();
    await userEvent.type(input, '{Backspace}');
    expect(screen.queryByText('#deep')).toBeNull();
    await userEvent.type(input, 'one,two,');
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.getByRole('status')).toHaveTextContent('Maximum 10 tags');
    await userEvent.click(screen.getByRole('button', { name: 'Remove tag t0' }));
    expect(screen.getByRole('textbox', { name: 'Tags input' })).toBeInTheDocument();
  });

  // The Enter (or ",") that commits a composition commits it: the tag is made of the committed
  // word by the Enter after, never of the reading shown while it was open.
  it.each([
    ['Enter', { key: 'Enter', keyCode: 229, isComposing: true }],
    [',', { key: ',', keyCode: 229, isComposing: true }],
    ['Enter as WebKit sends it, after the composition', { key: 'Enter', keyCode: 229, isComposing: false }],
  ])('%s ending a composition adds no tag', (_name, ending) => {
    renderWith(<Field initial={['roses']} />);
    const input = screen.getByRole('textbox', { name: 'Tags input' });
    fireEvent.change(input, { target: { value: 'bed' } });
    fireEvent.compositionStart(input);
    fireEvent.change(input, { target: { value: 'bedに' } });
    fireEvent.change(input, { target: { value: 'bedにわ' } });
    if (ending.isComposing) fireEvent.keyDown(input, ending);
    fireEvent.change(input, { target: { value: 'bed庭' } });
    fireEvent.compositionEnd(input, { data: '庭' });
    if (!ending.isComposing) fireEvent.keyDown(input, ending);
    expect(input).toHaveValue('bed庭');
    expect(screen.queryByText('#bedにわ')).toBeNull();
    fireEvent.keyDown(input, { key: 'Enter', keyCode: 13 });
    expect(screen.getAllByText(/^#/).map((tag) => tag.textContent)).toEqual(['#roses', '#bed庭']);
  });
});
