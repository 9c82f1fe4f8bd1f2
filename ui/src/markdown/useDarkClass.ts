// useDarkClass: true while the root element has the class dark; follows changes of its classes.
import { useEffect, useState } from 'react';

const hasDark = () => document.documentElement.classList.contains('dark');

export function useDarkClass(): boolean {
  const [dark, setDark] = useState(hasDark);
  useEffect(() => {
    setDark(hasDark());
    const observer = new MutationObserver(() => setDark(hasDark()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
    return () => observer.disconnect();
  }, []);
  return dark;
}
