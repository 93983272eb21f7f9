// The dashboard tour: shown once to new accounts, 600 ms after the dashboard appears, and never
// while an update installs. Ending it in any way marks it done.

import { useEffect, useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { markTourDone } from "./tourRules";
import { dashboardSteps } from "./tourSteps";
import { TourRunner } from "./TourRunner";

export const DASHBOARD_TOUR_DELAY_MS = 600;

export function DashboardTour({ userId, installing }: { userId: string; installing: boolean }) {
  const navigate = useNavigate();
  const [shown, setShown] = useState(false);
  const [ended, setEnded] = useState(false);
  const [index, setIndex] = useState(0);
  useEffect(() => {
    const timer = window.setTimeout(() => setShown(true), DASHBOARD_TOUR_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, []);
  const steps = useMemo(() => {
    const finish = () => {
      markTourDone(userId, "dashboard");
      setEnded(true);
    };
    return dashboardSteps(
      () => {
        finish();
        navigate("/tutorial/session", { state: { from: "/dashboard" } });
      },
      finish,
    );
  }, [userId, navigate]);
  return (
    <TourRunner
      steps={steps}
      index={index}
      onIndexChange={setIndex}
      onEnd={() => {
        markTourDone(userId, "dashboard");
        setEnded(true);
      }}
      variant="page"
      run={shown && !ended && !installing}
    />
  );
}
