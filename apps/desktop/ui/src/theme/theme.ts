import { useCallback, useState } from "react";

export type ThemePref = "light" | "dark" | "system";
const KEY = "router.theme";

export function readTheme(): ThemePref {
  try {
    const v = localStorage.getItem(KEY);
    return v === "light" || v === "dark" || v === "system" ? v : "system";
  } catch {
    return "system";
  }
}

export function applyTheme(pref: ThemePref) {
  const root = document.documentElement;
  if (pref === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", pref);
}

export function useTheme(): [ThemePref, (next: ThemePref) => void] {
  const [theme, setThemeState] = useState<ThemePref>(readTheme);
  const setTheme = useCallback((next: ThemePref) => {
    setThemeState(next);
    applyTheme(next);
    try {
      localStorage.setItem(KEY, next);
    } catch {
      // the choice still holds while the page stays open
    }
  }, []);
  return [theme, setTheme];
}
