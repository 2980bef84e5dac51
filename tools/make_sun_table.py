#!/usr/bin/env python3
"""Writes the sunrise and sunset table that the roof control unit client reads.

    python3 tools/make_sun_table.py [--latitude 50.0755] [--longitude 14.4378] > table.jsonl

One line per day of the leap year 2024 (366 lines), each
{"sunrise": "<UTC ISO 8601>", "sunset": "<UTC ISO 8601>"}, from the standard
solar-position approximation (zenith 90.833 degrees: the sun's upper rim at the
horizon, with refraction). Accurate to a minute or two, which is what the day
and night decision needs; the defaults are those of Prague.
"""
import argparse
import datetime
import math


def sun_times(day: datetime.date, latitude: float, longitude: float):
    # Fractional year in radians, at noon UTC.
    n = day.timetuple().tm_yday
    gamma = 2 * math.pi / 366 * (n - 1)
    eqtime = 229.18 * (0.000075 + 0.001868 * math.cos(gamma) - 0.032077 * math.sin(gamma)
                       - 0.014615 * math.cos(2 * gamma) - 0.040849 * math.sin(2 * gamma))
    decl = (0.006918 - 0.399912 * math.cos(gamma) + 0.070257 * math.sin(gamma)
            - 0.006758 * math.cos(2 * gamma) + 0.000907 * math.sin(2 * gamma)
            - 0.002697 * math.cos(3 * gamma) + 0.00148 * math.sin(3 * gamma))
    lat = math.radians(latitude)
    cos_ha = (math.cos(math.radians(90.833)) / (math.cos(lat) * math.cos(decl))
              - math.tan(lat) * math.tan(decl))
    ha = math.degrees(math.acos(cos_ha))
    sunrise_min = 720 - 4 * (longitude + ha) - eqtime
    sunset_min = 720 - 4 * (longitude - ha) - eqtime
    midnight = datetime.datetime(day.year, day.month, day.day, tzinfo=datetime.timezone.utc)
    return (midnight + datetime.timedelta(minutes=round(sunrise_min)),
            midnight + datetime.timedelta(minutes=round(sunset_min)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--latitude", type=float, default=50.0755)
    parser.add_argument("--longitude", type=float, default=14.4378)
    args = parser.parse_args()
    day = datetime.date(2024, 1, 1)
    while day.year == 2024:
        sunrise, sunset = sun_times(day, args.latitude, args.longitude)
        print('{"sunrise":"%s","sunset":"%s"}' % (sunrise.strftime("%Y-%m-%dT%H:%M:%S+00:00"),
                                                  sunset.strftime("%Y-%m-%dT%H:%M:%S+00:00")))
        day += datetime.timedelta(days=1)


if __name__ == "__main__":
    main()
