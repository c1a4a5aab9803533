// The languages a note can be marked with; "auto" lets the server detect it.
// They are listed by flag and name (the `languages` namespace: English names
// in English).

export interface NoteLanguage {
  code: 'en' | 'ko' | 'zh' | 'ja' | 'fr' | 'es' | 'pt';
  flag: string;
}

export const NOTE_LANGUAGES: readonly NoteLanguage[] = [
  { code: 'en', flag: '🇺🇸' },
  { code: 'ko', flag: '🇰🇷' },
  { code: 'zh', flag: '🇨🇳' },
  { code: 'ja', flag: '🇯🇵' },
  { code: 'fr', flag: '🇫🇷' },
  { code: 'es', flag: '🇪🇸' },
  { code: 'pt', flag: '🇧🇷' },
];

/** A stored language code as a choice of the menu: one of the seven, else "auto". */
export function languageChoice(code: string | null | undefined): string {
  const value = (code ?? '').trim().toLowerCase();
  return NOTE_LANGUAGES.some((language) => language.code === value) ? value : 'auto';
}
