import * as Popover from '@radix-ui/react-popover';
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { Button } from '../../../components/Button';
import { Card } from '../../../components/Card';
import { MetaLine } from '../../../components/ItemCard';
import { useExecuteSkillMutation } from '../../../features/skills';
import styles from '../writer.module.css';

// Two writing skills on a selection of the draft: a pop-over under the
// selected text (under the whole text area for a selection inside it).

const MIN_SELECTION = 10;
const SKILLS = [
  { id: 'fact-check', key: 'skill_fact_check' },
  { id: 'summarizer', key: 'skill_summarize' },
] as const;

interface Selected {
  text: string;
  rect: DOMRect;
  serial: number;
}

export function useSkillSelection() {
  const [selected, setSelected] = useState<Selected | null>(null);
  const serial = useRef(0);
  const open = (text: string, rect: DOMRect) => {
    if (text.trim().length < MIN_SELECTION) setSelected(null);
    else setSelected({ text, rect, serial: ++serial.current });
  };
  const fromSelection = useCallback((_event: MouseEvent) => {
    const selection = window.getSelection();
    const text = selection?.toString() ?? '';
    if (!selection || selection.rangeCount === 0 || !text) {
      setSelected(null);
      return;
    }
    open(text, selection.getRangeAt(0).getBoundingClientRect());
  }, []);
  const fromTextArea = useCallback((event: MouseEvent<HTMLTextAreaElement>) => {
    const area = event.currentTarget;
    const text = area.value.slice(area.selectionStart ?? 0, area.selectionEnd ?? 0);
    if (!text) {
      setSelected(null);
      return;
    }
    open(text, area.getBoundingClientRect());
  }, []);
  const close = useCallback(() => setSelected(null), []);
  return useMemo(() => ({ selected, fromSelection, fromTextArea, close }), [selected, fromSelection, fromTextArea, close]);
}

export type SkillSelection = ReturnType<typeof useSkillSelection>;

export function SkillsPopover({ skills }: { skills: SkillSelection }) {
  const selected = skills.selected;
  if (!selected) return null;
  return <SkillsDialog key={selected.serial} selected={selected} onClose={skills.close} />;
}

function SkillsDialog({ selected, onClose }: { selected: Selected; onClose: () => void }) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const toast = useToast();
  const [execute] = useExecuteSkillMutation();
  const [running, setRunning] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const anchor = useRef({ getBoundingClientRect: () => selected.rect });
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
  }, []);

  const run = async (id: string) => {
    setRunning(id);
    setResult(null);
    try {
      const answer = await execute({ id, message: selected.text }).unwrap();
      setResult((answer.output ?? '').trim());
    } catch {
      toast.error(t('skill_failed'));
    } finally {
      setRunning(null);
    }
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(result ?? '');
      setCopied(true);
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      toast.error(t('copy_failed'));
    }
  };

  return (
    <Popover.Root open onOpenChange={(open) => !open && onClose()}>
      <Popover.Anchor virtualRef={anchor} />
      <Popover.Portal>
        <Popover.Content
          side="bottom"
          align="start"
          sideOffset={8}
          collisionPadding={8}
          aria-label={t('skills_title')}
          onOpenAutoFocus={(event) => event.preventDefault()}
          className={styles.popover}
          data-testid="skills-popover"
        >
          <Card tone="raised" padding="sm" className={styles.stack}>
            <MetaLine>{t('skills_title')}</MetaLine>
            <div className={styles.formActions}>
              {SKILLS.map((skill) => (
                <Button key={skill.id} size="sm" disabled={running !== null} onClick={() => void run(skill.id)}>
                  {t(skill.key)}
                </Button>
              ))}
              <Button size="sm" variant="ghost" onClick={onClose}>
                {common('close')}
              </Button>
            </div>
            {running ? <MetaLine role="status">{t('running')}</MetaLine> : null}
            {result !== null && !running ? (
              <>
                <p className={styles.skillResult} data-testid="skill-result">
                  {result || t('no_result')}
                </p>
                {result ? (
                  <Button size="sm" onClick={() => void copy()}>
                    {copied ? t('copied') : t('copy')}
                  </Button>
                ) : null}
              </>
            ) : null}
          </Card>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
