// The catalogue of the family's sensor models compiled into the program. Besides the catalogue keys,
// each model lists what it reports about itself (channel symbols and display accuracies, conversion,
// pause and lead times in milliseconds, the autonomous-mode sample rate) so that virtual sensors can
// present themselves as the real models do.
#include "tarnbus/internal/tarnsensors/tarnsensors.h"

namespace tarn::tarnbus::tarnsensors {

// Hands out the catalogue as text; nothing here parses or checks it, so each caller parses the
// returned view itself.
std::string_view BuiltinJson() {
  // The view points into a literal with static storage, so it stays valid for the whole program
  // run. The custom raw-string delimiter lets the text hold any quote or parenthesis. The top
  // level carries a format version, a modification stamp and "models", which is keyed by model id.
  // In each model, "channels" is keyed by decimal strings counted from "1". Each channel has a
  // name, a unit, a symbol and a display accuracy made of mode and digits; "resolution" and
  // "sensor" appear on some channels only. Non-ASCII signs in units and symbols are stored using
  // the compiler's execution character set.
  static constexpr std::string_view kJson = R"json({
 "version": 1,
 "modified": "2025-11-03T09:30:00Z",
 "models": {
  "tarn-t1": {
   "name": "Tarn T1 Thermo",
   "description": "Compact temperature probe for room and lab air.",
   "channels": {
    "1": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    }
   },
   "firmware": {
    "number": 1101,
    "variants": [
     {
      "version": "1.2",
      "state": "approved",
      "filename": "tarn-t1-1.2.bin"
     },
     {
      "version": "1.3",
      "state": "untested",
      "filename": "tarn-t1-1.3.bin"
     }
    ]
   },
   "conversion_time": 100,
   "pause_time": 0,
   "lead_time": 0
  },
  "tarn-t2": {
   "name": "Tarn T2 Precision Thermo",
   "description": "Reference-grade temperature probe with a platinum element.",
   "channels": {
    "1": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 3
     },
     "resolution": "0.001 °C",
     "sensor": "Pt1000"
    }
   },
   "firmware": {
    "number": 1102,
    "variants": [
     {
      "version": "2.0",
      "state": "approved",
      "compatible_print_numbers": [
       42,
       43
      ],
      "filename": "tarn-t2-2.0.bin"
     }
    ]
   },
   "conversion_time": 400,
   "pause_time": 100,
   "lead_time": 20
  },
  "tarn-th1": {
   "name": "Tarn TH1 Climate",
   "description": "Temperature and relative humidity for indoor climate logging.",
   "channels": {
    "1": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    },
    "2": {
     "name": "Relative humidity",
     "unit": "%RH",
     "symbol": "RH",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     },
     "resolution": "0.1 %RH"
    }
   },
   "firmware": {
    "number": 1201,
    "variants": [
     {
      "version": "0.7",
      "state": "internal",
      "filename": "tarn-th1-0.7.bin"
     },
     {
      "version": "1.10",
      "state": "approved",
      "filename": "tarn-th1-1.10.bin"
     }
    ]
   },
   "conversion_time": 120,
   "pause_time": 30,
   "lead_time": 0
  },
  "tarn-th2": {
   "name": "Tarn TH2 Climate Pro",
   "description": "Temperature, humidity and dew point with a heated humidity element.",
   "channels": {
    "1": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    },
    "2": {
     "name": "Relative humidity",
     "unit": "%RH",
     "symbol": "RH",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     },
     "resolution": "0.1 %RH"
    },
    "3": {
     "name": "Dew point",
     "unit": "°C",
     "symbol": "Td",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    }
   },
   "firmware": {
    "number": 1202,
    "variants": [
     {
      "version": "1.4",
      "state": "approved",
      "filename": "tarn-th2-1.4.bin"
     }
    ]
   },
   "conversion_time": 250,
   "pause_time": 50,
   "lead_time": 10
  },
  "tarn-thp1": {
   "name": "Tarn THP1 Weather",
   "description": "Temperature, humidity, barometric pressure and derived altitude.",
   "channels": {
    "1": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    },
    "2": {
     "name": "Relative humidity",
     "unit": "%RH",
     "symbol": "RH",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     },
     "resolution": "0.1 %RH"
    },
    "3": {
     "name": "Pressure",
     "unit": "hPa",
     "symbol": "p",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     },
     "resolution": "0.1 hPa"
    },
    "4": {
     "name": "Altitude",
     "unit": "m",
     "symbol": "h",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     }
    }
   },
   "firmware": {
    "number": 1301,
    "variants": [
     {
      "version": "1.1",
      "state": "approved",
      "filename": "tarn-thp1-1.1.bin"
     },
     {
      "version": "1.2",
      "state": "untested",
      "filename": "tarn-thp1-1.2.bin"
     }
    ]
   },
   "conversion_time": 300,
   "pause_time": 200,
   "lead_time": 0
  },
  "tarn-c1": {
   "name": "Tarn C1 CO₂",
   "description": "Photoacoustic CO₂ sensor with temperature and humidity compensation.",
   "channels": {
    "1": {
     "name": "CO₂",
     "unit": "ppm",
     "symbol": "CO₂",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     },
     "resolution": "1 ppm",
     "sensor": "photoacoustic"
    },
    "2": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    },
    "3": {
     "name": "Relative humidity",
     "unit": "%RH",
     "symbol": "RH",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     },
     "resolution": "0.1 %RH"
    }
   },
   "firmware": {
    "number": 1401,
    "variants": [
     {
      "version": "3.1",
      "state": "approved",
      "filename": "tarn-c1-3.1.bin"
     }
    ]
   },
   "conversion_time": 2000,
   "pause_time": 3000,
   "lead_time": 500
  },
  "tarn-c2": {
   "name": "Tarn C2 CO₂ Dual",
   "description": "Dual-beam NDIR CO₂ sensor with a raw and a filtered output.",
   "channels": {
    "1": {
     "name": "CO₂",
     "unit": "ppm",
     "symbol": "CO₂",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     },
     "sensor": "NDIR"
    },
    "2": {
     "name": "CO₂ filtered",
     "unit": "ppm",
     "symbol": "CO₂f",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     }
    }
   },
   "firmware": {
    "number": 1402,
    "variants": [
     {
      "version": "1.0",
      "state": "approved",
      "filename": "tarn-c2-1.0.bin"
     },
     {
      "version": "1.1",
      "state": "approved",
      "filename": "tarn-c2-1.1.bin"
     }
    ]
   },
   "conversion_time": 5000,
   "pause_time": 4000,
   "lead_time": 1000
  },
  "tarn-v1": {
   "name": "Tarn V1 VOC",
   "description": "Metal-oxide gas sensor giving VOC and NOx indices.",
   "channels": {
    "1": {
     "name": "VOC index",
     "unit": "",
     "symbol": "VOC",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     }
    },
    "2": {
     "name": "NOx index",
     "unit": "",
     "symbol": "NOx",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     }
    }
   },
   "firmware": {
    "number": 1501,
    "variants": [
     {
      "version": "0.9",
      "state": "untested",
      "filename": "tarn-v1-0.9.bin"
     }
    ]
   },
   "conversion_time": 800,
   "pause_time": 200,
   "lead_time": 0
  },
  "tarn-pm1": {
   "name": "Tarn PM1 Particulate",
   "description": "Laser particle sensor for mass concentrations.",
   "channels": {
    "1": {
     "name": "PM1.0",
     "unit": "µg/m³",
     "symbol": "PM1",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "2": {
     "name": "PM2.5",
     "unit": "µg/m³",
     "symbol": "PM2.5",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "3": {
     "name": "PM4.0",
     "unit": "µg/m³",
     "symbol": "PM4",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "4": {
     "name": "PM10",
     "unit": "µg/m³",
     "symbol": "PM10",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    }
   },
   "firmware": {
    "number": 1601,
    "variants": [
     {
      "version": "2.3",
      "state": "approved",
      "filename": "tarn-pm1-2.3.bin"
     }
    ]
   },
   "conversion_time": 20000,
   "pause_time": 10000,
   "lead_time": 8000
  },
  "tarn-pm2": {
   "name": "Tarn PM2 Particle Counter",
   "description": "Particle counter with mass and number concentrations.",
   "channels": {
    "1": {
     "name": "PM1.0",
     "unit": "µg/m³",
     "symbol": "PM1",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "2": {
     "name": "PM2.5",
     "unit": "µg/m³",
     "symbol": "PM2.5",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "3": {
     "name": "PM4.0",
     "unit": "µg/m³",
     "symbol": "PM4",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "4": {
     "name": "PM10",
     "unit": "µg/m³",
     "symbol": "PM10",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "5": {
     "name": "NC0.5",
     "unit": "#/cm³",
     "symbol": "NC0.5",
     "display_accuracy": {
      "mode": 3,
      "digits": 4
     }
    },
    "6": {
     "name": "NC1.0",
     "unit": "#/cm³",
     "symbol": "NC1",
     "display_accuracy": {
      "mode": 3,
      "digits": 4
     }
    },
    "7": {
     "name": "NC2.5",
     "unit": "#/cm³",
     "symbol": "NC2.5",
     "display_accuracy": {
      "mode": 3,
      "digits": 4
     }
    },
    "8": {
     "name": "NC10",
     "unit": "#/cm³",
     "symbol": "NC10",
     "display_accuracy": {
      "mode": 3,
      "digits": 4
     }
    }
   },
   "firmware": {
    "number": 1602,
    "variants": [
     {
      "version": "1.5",
      "state": "approved",
      "compatible_print_numbers": [
       42,
       44
      ],
      "filename": "tarn-pm2-1.5.bin"
     }
    ]
   },
   "conversion_time": 30000,
   "pause_time": 30000,
   "lead_time": 8000
  },
  "tarn-l1": {
   "name": "Tarn L1 Light",
   "description": "Ambient light and UV index.",
   "channels": {
    "1": {
     "name": "Illuminance",
     "unit": "lx",
     "symbol": "E",
     "display_accuracy": {
      "mode": 3,
      "digits": 4
     }
    },
    "2": {
     "name": "UV index",
     "unit": "",
     "symbol": "UVI",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    }
   },
   "firmware": {
    "number": 1701,
    "variants": [
     {
      "version": "1.0",
      "state": "approved",
      "filename": "tarn-l1-1.0.bin"
     }
    ]
   },
   "conversion_time": 100,
   "pause_time": 100,
   "lead_time": 0
  },
  "tarn-l2": {
   "name": "Tarn L2 Spectral",
   "description": "Eight-band visible light spectrometer.",
   "channels": {
    "1": {
     "name": "F1 415 nm",
     "unit": "counts",
     "symbol": "F1",
     "display_accuracy": {
      "mode": 0,
      "digits": 0
     }
    },
    "2": {
     "name": "F2 445 nm",
     "unit": "counts",
     "symbol": "F2",
     "display_accuracy": {
      "mode": 0,
      "digits": 0
     }
    },
    "3": {
     "name": "F3 480 nm",
     "unit": "counts",
     "symbol": "F3",
     "display_accuracy": {
      "mode": 0,
      "digits": 0
     }
    },
    "4": {
     "name": "F4 515 nm",
     "unit": "counts",
     "symbol": "F4",
     "display_accuracy": {
      "mode": 0,
      "digits": 0
     }
    },
    "5": {
     "name": "F5 555 nm",
     "unit": "counts",
     "symbol": "F5",
     "display_accuracy": {
      "mode": 0,
      "digits": 0
     }
    },
    "6": {
     "name": "F6 590 nm",
     "unit": "counts",
     "symbol": "F6",
     "display_accuracy": {
      "mode": 0,
      "digits": 0
     }
    },
    "7": {
     "name": "F7 630 nm",
     "unit": "counts",
     "symbol": "F7",
     "display_accuracy": {
      "mode": 0,
      "digits": 0
     }
    },
    "8": {
     "name": "F8 680 nm",
     "unit": "counts",
     "symbol": "F8",
     "display_accuracy": {
      "mode": 0,
      "digits": 0
     }
    }
   },
   "firmware": {
    "number": 1702,
    "variants": [
     {
      "version": "1.2",
      "state": "approved",
      "filename": "tarn-l2-1.2.bin"
     }
    ]
   },
   "conversion_time": 600,
   "pause_time": 200,
   "lead_time": 0
  },
  "tarn-p1": {
   "name": "Tarn P1 Barometer",
   "description": "Barometric pressure with temperature.",
   "channels": {
    "1": {
     "name": "Pressure",
     "unit": "hPa",
     "symbol": "p",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 hPa"
    },
    "2": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    }
   },
   "firmware": {
    "number": 1801,
    "variants": [
     {
      "version": "1.0",
      "state": "approved",
      "filename": "tarn-p1-1.0.bin"
     }
    ]
   },
   "conversion_time": 50,
   "pause_time": 50,
   "lead_time": 0
  },
  "tarn-dp1": {
   "name": "Tarn DP1 Differential Pressure",
   "description": "Low-range differential pressure for ducts and filters.",
   "channels": {
    "1": {
     "name": "Differential pressure",
     "unit": "Pa",
     "symbol": "Δp",
     "display_accuracy": {
      "mode": 2,
      "digits": 3
     }
    },
    "2": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    }
   },
   "firmware": {
    "number": 1802,
    "variants": [
     {
      "version": "1.3",
      "state": "approved",
      "filename": "tarn-dp1-1.3.bin"
     }
    ]
   },
   "conversion_time": 20,
   "pause_time": 0,
   "lead_time": 0
  },
  "tarn-f1": {
   "name": "Tarn F1 Flow",
   "description": "Thermal mass flow meter for gases with a fast autonomous mode.",
   "channels": {
    "1": {
     "name": "Flow",
     "unit": "sl/min",
     "symbol": "Q",
     "display_accuracy": {
      "mode": 1,
      "digits": 3
     }
    },
    "2": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    }
   },
   "firmware": {
    "number": 1901,
    "variants": [
     {
      "version": "2.1",
      "state": "approved",
      "filename": "tarn-f1-2.1.bin"
     },
     {
      "version": "2.2",
      "state": "internal",
      "filename": "tarn-f1-2.2.bin"
     }
    ]
   },
   "conversion_time": 10,
   "pause_time": 0,
   "lead_time": 0,
   "sample_rate": 100.0
  },
  "tarn-g1": {
   "name": "Tarn G1 Formaldehyde",
   "description": "Electrochemical formaldehyde sensor with climate channels.",
   "channels": {
    "1": {
     "name": "HCHO",
     "unit": "ppb",
     "symbol": "HCHO",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     },
     "sensor": "electrochemical"
    },
    "2": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    },
    "3": {
     "name": "Relative humidity",
     "unit": "%RH",
     "symbol": "RH",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     },
     "resolution": "0.1 %RH"
    }
   },
   "firmware": {
    "number": 2001,
    "variants": [
     {
      "version": "1.0",
      "state": "approved",
      "filename": "tarn-g1-1.0.bin"
     }
    ]
   },
   "conversion_time": 1500,
   "pause_time": 500,
   "lead_time": 0
  },
  "tarn-o1": {
   "name": "Tarn O1 Oxygen",
   "description": "Oxygen concentration in air.",
   "channels": {
    "1": {
     "name": "O₂",
     "unit": "%vol",
     "symbol": "O₂",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     }
    },
    "2": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    }
   },
   "firmware": {
    "number": 2101,
    "variants": [
     {
      "version": "1.1",
      "state": "approved",
      "filename": "tarn-o1-1.1.bin"
     }
    ]
   },
   "conversion_time": 3000,
   "pause_time": 2000,
   "lead_time": 2000
  },
  "tarn-r1": {
   "name": "Tarn R1 Radon",
   "description": "Radon activity concentration, long integration.",
   "channels": {
    "1": {
     "name": "Radon",
     "unit": "Bq/m³",
     "symbol": "Rn",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     }
    }
   },
   "firmware": {
    "number": 2201,
    "variants": [
     {
      "version": "0.8",
      "state": "untested",
      "filename": "tarn-r1-0.8.bin"
     }
    ]
   },
   "conversion_time": 60000,
   "pause_time": 0,
   "lead_time": 0
  },
  "tarn-s1": {
   "name": "Tarn S1 Soil",
   "description": "Soil moisture, soil temperature and conductivity.",
   "channels": {
    "1": {
     "name": "Soil moisture",
     "unit": "%VWC",
     "symbol": "θ",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "2": {
     "name": "Soil temperature",
     "unit": "°C",
     "symbol": "Ts",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "3": {
     "name": "Conductivity",
     "unit": "mS/cm",
     "symbol": "EC",
     "display_accuracy": {
      "mode": 1,
      "digits": 3
     }
    }
   },
   "firmware": {
    "number": 2301,
    "variants": [
     {
      "version": "1.0",
      "state": "approved",
      "filename": "tarn-s1-1.0.bin"
     }
    ]
   },
   "conversion_time": 12000,
   "pause_time": 0,
   "lead_time": 3000
  },
  "tarn-w1": {
   "name": "Tarn W1 Water Temperature",
   "description": "Immersion temperature probe.",
   "channels": {
    "1": {
     "name": "Water temperature",
     "unit": "°C",
     "symbol": "Tw",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     }
    }
   },
   "firmware": {
    "number": 2401,
    "variants": [
     {
      "version": "1.2",
      "state": "approved",
      "filename": "tarn-w1-1.2.bin"
     }
    ]
   },
   "conversion_time": 750,
   "pause_time": 0,
   "lead_time": 0
  },
  "tarn-a1": {
   "name": "Tarn A1 Motion",
   "description": "Three-axis accelerometer with a fast autonomous mode.",
   "channels": {
    "1": {
     "name": "Acceleration X",
     "unit": "g",
     "symbol": "ax",
     "display_accuracy": {
      "mode": 2,
      "digits": 3
     }
    },
    "2": {
     "name": "Acceleration Y",
     "unit": "g",
     "symbol": "ay",
     "display_accuracy": {
      "mode": 2,
      "digits": 3
     }
    },
    "3": {
     "name": "Acceleration Z",
     "unit": "g",
     "symbol": "az",
     "display_accuracy": {
      "mode": 2,
      "digits": 3
     }
    }
   },
   "firmware": {
    "number": 2501,
    "variants": [
     {
      "version": "1.0",
      "state": "approved",
      "filename": "tarn-a1-1.0.bin"
     }
    ]
   },
   "conversion_time": 5,
   "pause_time": 0,
   "lead_time": 0,
   "sample_rate": 400.0
  },
  "tarn-m1": {
   "name": "Tarn M1 Multi Air",
   "description": "Indoor air quality station.",
   "channels": {
    "1": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    },
    "2": {
     "name": "Relative humidity",
     "unit": "%RH",
     "symbol": "RH",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     },
     "resolution": "0.1 %RH"
    },
    "3": {
     "name": "CO₂",
     "unit": "ppm",
     "symbol": "CO₂",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     }
    },
    "4": {
     "name": "VOC index",
     "unit": "",
     "symbol": "VOC",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     }
    },
    "5": {
     "name": "NOx index",
     "unit": "",
     "symbol": "NOx",
     "display_accuracy": {
      "mode": 1,
      "digits": 0
     }
    },
    "6": {
     "name": "PM2.5",
     "unit": "µg/m³",
     "symbol": "PM2.5",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "7": {
     "name": "Pressure",
     "unit": "hPa",
     "symbol": "p",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    }
   },
   "firmware": {
    "number": 2601,
    "variants": [
     {
      "version": "1.6",
      "state": "approved",
      "filename": "tarn-m1-1.6.bin"
     },
     {
      "version": "1.7",
      "state": "untested",
      "filename": "tarn-m1-1.7.bin"
     }
    ]
   },
   "conversion_time": 4000,
   "pause_time": 1000,
   "lead_time": 1000
  },
  "tarn-n1": {
   "name": "Tarn N1 Noise",
   "description": "Sound level meter, A-weighted.",
   "channels": {
    "1": {
     "name": "Sound level",
     "unit": "dB(A)",
     "symbol": "LA",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "2": {
     "name": "Peak level",
     "unit": "dB(A)",
     "symbol": "LApk",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    }
   },
   "firmware": {
    "number": 2701,
    "variants": [
     {
      "version": "1.0",
      "state": "approved",
      "filename": "tarn-n1-1.0.bin"
     }
    ]
   },
   "conversion_time": 1000,
   "pause_time": 0,
   "lead_time": 0
  },
  "tarn-h1": {
   "name": "Tarn H1 Hydrogen",
   "description": "Hydrogen leak sensor.",
   "channels": {
    "1": {
     "name": "H₂",
     "unit": "ppm",
     "symbol": "H₂",
     "display_accuracy": {
      "mode": 3,
      "digits": 3
     }
    },
    "2": {
     "name": "Temperature",
     "unit": "°C",
     "symbol": "T",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     },
     "resolution": "0.01 °C"
    }
   },
   "firmware": {
    "number": 2801,
    "variants": [
     {
      "version": "0.5",
      "state": "internal",
      "filename": "tarn-h1-0.5.bin"
     }
    ]
   },
   "conversion_time": 8000,
   "pause_time": 2000,
   "lead_time": 0
  },
  "tarn-e1": {
   "name": "Tarn E1 Energy Meter",
   "description": "Mains energy meter.",
   "channels": {
    "1": {
     "name": "Voltage",
     "unit": "V",
     "symbol": "U",
     "display_accuracy": {
      "mode": 1,
      "digits": 1
     }
    },
    "2": {
     "name": "Current",
     "unit": "A",
     "symbol": "I",
     "display_accuracy": {
      "mode": 1,
      "digits": 3
     }
    },
    "3": {
     "name": "Power",
     "unit": "W",
     "symbol": "P",
     "display_accuracy": {
      "mode": 3,
      "digits": 5
     }
    },
    "4": {
     "name": "Energy",
     "unit": "Wh",
     "symbol": "E",
     "display_accuracy": {
      "mode": 0,
      "digits": 0
     }
    },
    "5": {
     "name": "Frequency",
     "unit": "Hz",
     "symbol": "f",
     "display_accuracy": {
      "mode": 1,
      "digits": 2
     }
    }
   },
   "firmware": {
    "number": 2901,
    "variants": [
     {
      "version": "1.0",
      "state": "approved",
      "filename": "tarn-e1-1.0.bin"
     }
    ]
   },
   "conversion_time": 200,
   "pause_time": 0,
   "lead_time": 0
  }
 }
})json";
  // Each model's firmware number is distinct in this text. Each variant gives a version string, a
  // state ("approved", "untested" or "internal") and a file name, and a few also list
  // "compatible_print_numbers". Version strings such as "1.10" and "0.7" sort wrongly if they are
  // compared as plain text. "sample_rate" is a floating-point value present only on the two models
  // with a fast autonomous mode; the other models have no such key.
  return kJson;
}

}  // namespace tarn::tarnbus::tarnsensors
