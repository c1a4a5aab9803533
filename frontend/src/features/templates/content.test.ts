import { describe, expect, it } from 'vitest';
import { templateAppearance, templateInsightBody, templateNoteBody } from './content';

describe('template note body', () => {
  it.each([
    { name: 'no sections', sections: [], body: '' },
    {
      name: 'sections in order, an empty prompt as an empty paragraph',
      sections: [
        { title: 'Context', prompt: 'What happened?' },
        { title: 'Options', prompt: '' },
      ],
      body: '<h2>Context</h2><p>What happened?</p><h2>Options</h2><p></p>',
    },
    {
      name: 'markup in a title stays literal',
      sections: [{ title: 'Use <b>bold</b>', prompt: 'plain' }],
      body: '<h2>Use &lt;b&gt;bold&lt;/b&gt;</h2><p>plain</p>',
    },
    {
      name: 'an image with an error handler in a prompt stays literal',
      sections: [{ title: 'T', prompt: '<img src=x onerror="alert(1)">' }],
      body: '<h2>T</h2><p>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</p>',
    },
    {
      name: 'ampersands and quotes',
      sections: [{ title: "Tom & Jerry's", prompt: 'a && b' }],
      body: '<h2>Tom &amp; Jerry&#39;s</h2><p>a &amp;&amp; b</p>',
    },
  ])('$name', ({ sections, body }) => {
    expect(templateNoteBody(sections)).toBe(body);
  });

  it('parses back to the typed text', () => {
    const title = '<b>x</b> & <img onerror=alert(1)>';
    const doc = new DOMParser().parseFromString(templateNoteBody([{ title, prompt: title }]), 'text/html');
    expect(doc.querySelector('h2')?.textContent).toBe(title);
    expect(doc.querySelector('p')?.textContent).toBe(title);
    expect(doc.querySelector('b, img')).toBeNull();
  });
});

describe('template insight body', () => {
  it.each([
    { name: 'no sections', sections: [], body: '' },
    {
      name: 'headings and prompts in order, a heading alone where the prompt is empty',
      sections: [
        { title: 'Context', prompt: 'What happened?' },
        { title: 'Options', prompt: '' },
        { title: 'Decision', prompt: 'What did we choose?' },
      ],
      body: '## Context\n\nWhat happened?\n\n## Options\n\n## Decision\n\nWhat did we choose?',
    },
    {
      name: 'markdown and markup in the texts stay literal',
      sections: [{ title: 'Use **bold** <b>x</b>', prompt: '# not a heading\n- not a list\n1. not numbered [link](x)' }],
      body: '## Use \\*\\*bold\\*\\* \\<b\\>x\\</b\\>\n\n\\# not a heading\n\\- not a list\n1\\. not numbered \\[link\\](x)',
    },
    { name: 'a title over several lines stays one heading', sections: [{ title: ' Risks\nand costs ', prompt: '' }], body: '## Risks and costs' },
  ])('$name', ({ sections, body }) => {
    expect(templateInsightBody(sections)).toBe(body);
  });
});

describe('template appearance', () => {
  it.each([
    ['daily-brief', 'sun'],
    ['decision-record', 'scales'],
    ['meeting-notes', 'file'],
    ['a1b2c3', 'file'],
  ])('%s → %s', (id, appearance) => {
    expect(templateAppearance(id)).toBe(appearance);
  });
});
