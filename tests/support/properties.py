"""The settings of the property tests."""

import os

from hypothesis import HealthCheck, settings

# The same examples on every run and no example database in the checkout.
# LITHOSCOPE_PROPERTY_EXAMPLES=N asks for a longer random search instead.
searchLength = int(os.environ.get("LITHOSCOPE_PROPERTY_EXAMPLES", "0"))


def propertySettings(examples):
    return settings(database=None, deadline=None, derandomize=searchLength == 0,
                    max_examples=searchLength or examples, print_blob=searchLength != 0,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])
