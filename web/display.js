// Display page script: lays out the directory, clock, date and weather.
